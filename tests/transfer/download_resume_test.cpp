// The fetch as the installation uses it: the digest of the bytes written,
// the package under its temporary name only, a cut transfer taken up again
// with a range, honest progress and journal texts. Real transfers from the
// loopback HTTP server and proxy.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/status_stream.h"
#include "support/emulator.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/status_capture.h"
#include "transfer/download.h"

namespace fs = std::filesystem;
using testsupport::HttpProxy;
using testsupport::HttpRoute;
using testsupport::HttpServer;
using testsupport::namesIn;
using testsupport::patternedBytes;
using testsupport::sha1Hex;

namespace {

class FetchTest : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        fs::current_path(downloads_);
        // Short pauses between tries: the rule, not the wait, is under test.
        limits_.firstRetryPauseMs = 20;
    }

    bool fetch(const std::string& path, const char* proxy = nullptr) {
        clearLines();
        return fetchPackage(limits_, downloads_.c_str(), server_.url(path).c_str(), proxy,
                            &package_);
    }

    // The progress fractions sent, in order.
    std::vector<double> fractions() const {
        std::vector<double> found;
        std::string text = lines();
        for (size_t at = text.find("DOWNLOAD: "); at != std::string::npos;
             at = text.find("DOWNLOAD: ", at + 1)) {
            found.push_back(std::strtod(text.c_str() + at + 10, nullptr));
        }
        return found;
    }

    // The request heads the server saw for `path`.
    std::vector<std::string> headsFor(const std::string& path) const {
        std::vector<std::string> found;
        for (const std::string& head : server_.requestHeads()) {
            if (head.rfind("GET " + path + " ", 0) == 0) found.push_back(head);
        }
        return found;
    }

    // The one file the download directory holds, which must be the
    // package's temporary name and hold `body`.
    void expectPackageUnderTemporaryName(const std::string& body) {
        EXPECT_EQ(namesIn(downloads_), std::set<std::string>{package_.fileName});
        EXPECT_TRUE(
            std::regex_match(package_.fileName, std::regex(R"(\.vornick-download-[0-9a-f]{8})")))
            << package_.fileName;
        EXPECT_TRUE(testsupport::readFile(downloads_ + "/" + package_.fileName) == body)
            << "the file is not the body";
        EXPECT_EQ(package_.sha1, sha1Hex(body));
    }

    DownloadLimits limits_;
    HttpServer server_{true};
    FetchedPackage package_;
};

bool nonDecreasing(const std::vector<double>& values) {
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i] < values[i - 1]) return false;
    }
    return true;
}

std::string transferFailed(int code) {
    return "ERROR 2.7 curl_easy_perform returned " + std::to_string(code) + "\r\n";
}

// ---------------------------------------------------------------------------
// The digest of the bytes as written

TEST_F(FetchTest, TheDigestIsOfTheBytesWrittenAndThePackageKeepsItsTemporaryName) {
    // Larger than all the writer's buffers together, in odd pieces, and of
    // a length that is no multiple of a block.
    for (size_t size : {size_t{0}, size_t{55}, size_t{9 * 1024 * 1024 + 7}}) {
        SCOPED_TRACE(size);
        std::string body = patternedBytes(size, 3);
        server_.route("/p/model.bin", {.body = body, .chunkSize = 65521});
        ASSERT_TRUE(fetch("/p/model.bin")) << lines();
        EXPECT_EQ(package_.localName, "model.bin");
        EXPECT_EQ(package_.tries, 1);
        expectPackageUnderTemporaryName(body);
        fs::remove(downloads_ + "/" + package_.fileName);
    }
}

TEST_F(FetchTest, RequestsNameTheServiceAndItsVersion) {
    server_.route("/p/a.bin", {.body = "a"});
    ASSERT_TRUE(fetch("/p/a.bin"));
    ASSERT_EQ(server_.requestHeads().size(), 1u);
    EXPECT_NE(server_.requestHeads()[0].find("\r\nUser-Agent: vornick-controller/" VORNICK_VERSION
                                             "\r\n"),
              std::string::npos)
        << server_.requestHeads()[0];
}

// ---------------------------------------------------------------------------
// A cut transfer taken up again

TEST_F(FetchTest, ACutTransferAsksForTheRestWithItsValidatorAndAppendsIt) {
    const std::string body = patternedBytes(300000, 7);
    struct Case {
        std::string what;
        HttpRoute route;
        std::string ifRange;  // the validator the second request must carry
        int code;             // what cut the first answer
    };
    const std::vector<Case> cases = {
        {"a FIN after an entity tag",
         {.body = body,
          .cutAfter = 120000,
          .cutAnswers = 1,
          .acceptRanges = true,
          .entityTag = "\"v1\"",
          .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT"},
         "\"v1\"",
         CURLE_PARTIAL_FILE},
        {"a reset after a date a minute before the answer's",
         {.body = body,
          .cutAfter = 120000,
          .cutAnswers = 1,
          .resetOnCut = true,
          .acceptRanges = true,
          .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT",
          .date = "Tue, 01 Dec 2026 10:01:00 GMT"},
         "Tue, 01 Dec 2026 10:00:00 GMT",
         CURLE_RECV_ERROR},
        {"a weak tag, so the date",
         {.body = body,
          .cutAfter = 120000,
          .cutAnswers = 1,
          .acceptRanges = true,
          .entityTag = "W/\"v1\"",
          .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT",
          .date = "Wed, 02 Dec 2026 08:00:00 GMT"},
         "Tue, 01 Dec 2026 10:00:00 GMT",
         CURLE_PARTIAL_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/p/" + std::to_string(&c - cases.data()) + ".bin";
        server_.route(path, c.route);
        ASSERT_TRUE(fetch(path)) << lines();
        EXPECT_EQ(package_.tries, 2);
        expectPackageUnderTemporaryName(body);
        std::vector<std::string> heads = headsFor(path);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[0].find("Range:"), std::string::npos) << heads[0];
        // The rest, from where the package stood, not the whole body again
        // (a reset may lose what was still in flight; a FIN loses nothing).
        std::smatch range;
        ASSERT_TRUE(
            std::regex_search(heads[1], range, std::regex("\r\nRange: bytes=([0-9]+)-\r\n")))
            << heads[1];
        long start = std::stol(range[1]);
        EXPECT_GT(start, 0);
        if (c.code == CURLE_PARTIAL_FILE) {
            EXPECT_EQ(start, 120000);
        }
        EXPECT_LE(start, 120000);
        EXPECT_NE(heads[1].find("\r\nIf-Range: " + c.ifRange + "\r\n"), std::string::npos)
            << heads[1];
        EXPECT_TRUE(nonDecreasing(fractions())) << lines();
        EXPECT_EQ(fractions().back(), 1.0) << lines();
        EXPECT_EQ(lines().find("ERROR"), std::string::npos) << lines();
        fs::remove(downloads_ + "/" + package_.fileName);
    }
}

// A package is often fetched behind a redirect or through a proxy, and a
// restarted proxy is a common cause of the cut: the rest is asked for from
// the same place, through the same hops.
TEST_F(FetchTest, ACutBehindARedirectOrThroughAProxyIsResumedTheSameWay) {
    const std::string body = patternedBytes(300000, 9);
    const HttpRoute cutOnce{.body = body,
                            .cutAfter = 120000,
                            .cutAnswers = 1,
                            .acceptRanges = true,
                            .entityTag = "\"r1\""};
    HttpProxy proxy;
    struct Case {
        std::string what;
        std::string asked;   // the url's path
        std::string served;  // the path that serves the package
        bool viaProxy;
    };
    const std::vector<Case> cases = {
        {"behind a redirect", "/p/moved.bin", "/p/real.bin", false},
        {"through a proxy", "/p/proxied.bin", "/p/proxied.bin", true},
    };
    server_.route("/p/moved.bin",
                  {.body = "moved", .status = 302, .extraHeaders = "Location: /p/real.bin\r\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.route(c.served, cutOnce);
        ASSERT_TRUE(fetch(c.asked, c.viaProxy ? proxy.address().c_str() : nullptr)) << lines();
        EXPECT_EQ(package_.tries, 2);
        expectPackageUnderTemporaryName(body);
        std::vector<std::string> heads = headsFor(c.served);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_NE(heads[1].find("\r\nRange: bytes=120000-\r\n"), std::string::npos) << heads[1];
        EXPECT_NE(heads[1].find("\r\nIf-Range: \"r1\"\r\n"), std::string::npos) << heads[1];
        EXPECT_TRUE(nonDecreasing(fractions())) << lines();
        if (c.viaProxy) {
            EXPECT_EQ(proxy.requestLines().size(), 2u);
        }
        fs::remove(downloads_ + "/" + package_.fileName);
    }
}

TEST_F(FetchTest, AServerThatIgnoresRangesOrRefusesThemIsAskedForTheWholePackageAgain) {
    const std::string body = patternedBytes(400000, 9);
    struct Case {
        std::string what;
        HttpRoute route;
        int tries;
        bool lastAsksForARange;
    };
    const std::vector<Case> cases = {
        // The second answer is a 200 of the whole body: it replaces the part.
        {"ranges ignored",
         {.body = body,
          .chunkSize = 100000,
          .chunkDelayMs = 600,
          .cutAfter = 300000,
          .cutAnswers = 1,
          .entityTag = "\"v1\""},
         2,
         true},
        // A 416 for the rest: one start from byte 0.
        {"a range refused",
         {.body = body,
          .cutAfter = 300000,
          .cutAnswers = 1,
          .rangeStatus = 416,
          .entityTag = "\"v1\""},
         3,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/p/" + std::to_string(&c - cases.data()) + ".bin";
        server_.route(path, c.route);
        ASSERT_TRUE(fetch(path)) << lines();
        EXPECT_EQ(package_.tries, c.tries);
        expectPackageUnderTemporaryName(body);
        // Once a fraction was shown, the start from byte 0 never shows less.
        EXPECT_TRUE(nonDecreasing(fractions())) << lines();
        EXPECT_EQ(fractions().back(), 1.0) << lines();
        std::vector<std::string> heads = headsFor(path);
        ASSERT_EQ(heads.size(), static_cast<size_t>(c.tries));
        EXPECT_EQ(heads.back().find("Range:") != std::string::npos, c.lastAsksForARange)
            << "the last try: " << heads.back();
        fs::remove(downloads_ + "/" + package_.fileName);
    }
}

// The package changed between the cut and the next try: the server's If-Range
// check fails, the whole new package comes with a 200, and the file and the
// digest start over from byte 0, so the digest is the new package's.
TEST_F(FetchTest, APackageThatChangedAfterTheCutIsFetchedAnewWhole) {
    const std::string first = patternedBytes(300000, 1);
    const std::string second = patternedBytes(250000, 2);
    server_.route("/p/changing.bin", {.body = first,
                                      .cutAfter = 200000,
                                      .cutAnswers = 1,
                                      .acceptRanges = true,
                                      .entityTag = "\"v1\""});
    limits_.firstRetryPauseMs = 500;
    bool fetched = false;
    std::thread fetching([&] { fetched = fetch("/p/changing.bin"); });
    // The first answer is served from the route as it was when asked for.
    while (server_.requestHeads().empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_.route("/p/changing.bin", {.body = second, .acceptRanges = true, .entityTag = "\"v2\""});
    fetching.join();
    ASSERT_TRUE(fetched) << lines();
    EXPECT_EQ(package_.tries, 2);
    expectPackageUnderTemporaryName(second);
    std::vector<std::string> heads = headsFor("/p/changing.bin");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[1].find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << heads[1];
    EXPECT_TRUE(nonDecreasing(fractions())) << lines();
}

// Without a strong validator the rest of a cut transfer cannot be asked for
// safely: the file may have been replaced in the pause, and its tail would
// be spliced onto the old head. The transfer starts over from byte 0.
TEST_F(FetchTest, ACutWithoutAStrongValidatorStartsOverFromByteZero) {
    const std::string first = patternedBytes(300000, 3);
    const std::string second = patternedBytes(300000, 4);
    struct Case {
        std::string what;
        std::string entityTag, lastModified, date;
    };
    const std::vector<Case> cases = {
        {"no validator", "", "", ""},
        {"a weak tag only", "W/\"w1\"", "", ""},
        {"a date under a minute before the answer's", "", "Tue, 01 Dec 2026 10:00:00 GMT",
         "Tue, 01 Dec 2026 10:00:59 GMT"},
        {"a date and no answer date", "", "Tue, 01 Dec 2026 10:00:00 GMT", ""},
    };
    limits_.firstRetryPauseMs = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/p/" + std::to_string(&c - cases.data()) + ".bin";
        HttpRoute route{.body = first,
                        .cutAfter = 100000,
                        .cutAnswers = 1,
                        .acceptRanges = true,
                        .entityTag = c.entityTag,
                        .lastModified = c.lastModified,
                        .date = c.date};
        server_.route(path, route);
        bool fetched = false;
        std::thread fetching([&] { fetched = fetch(path); });
        while (headsFor(path).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        route.body = second;
        server_.route(path, route);
        fetching.join();
        ASSERT_TRUE(fetched) << lines();
        EXPECT_EQ(package_.tries, 2);
        EXPECT_FALSE(package_.resumed);
        expectPackageUnderTemporaryName(second);
        std::vector<std::string> heads = headsFor(path);
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_EQ(heads[1].find("Range:"), std::string::npos) << heads[1];
        EXPECT_TRUE(nonDecreasing(fractions())) << lines();
        fs::remove(downloads_ + "/" + package_.fileName);
    }
}

// A server that replaced the file but kept its validator splices two files
// into one package: when the digest expected is not the one put together
// from several answers, the package is fetched once more, whole.
TEST_F(FetchTest, ADigestMismatchAfterAResumeFetchesThePackageOnceMoreWhole) {
    const std::string first = patternedBytes(300000, 5);
    const std::string second = patternedBytes(300000, 6);
    const std::string secondDigest = sha1Hex(second);
    struct Case {
        std::string what;
        std::string expected;  // the digest the installation asks for
        size_t requests;
    };
    const std::vector<Case> cases = {
        {"the digest of the file now served", secondDigest, 3},
        {"a digest of neither file: fetched once more only", std::string(40, '0'), 3},
    };
    limits_.firstRetryPauseMs = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/p/" + std::to_string(&c - cases.data()) + ".bin";
        HttpRoute route{.body = first,
                        .cutAfter = 100000,
                        .cutAnswers = 1,
                        .acceptRanges = true,
                        .entityTag = "\"same\""};
        server_.route(path, route);
        limits_.expectedSha1 = c.expected.c_str();
        bool fetched = false;
        std::thread fetching([&] { fetched = fetch(path); });
        while (headsFor(path).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        route.body = second;
        server_.route(path, route);
        fetching.join();
        ASSERT_TRUE(fetched) << lines();
        EXPECT_EQ(package_.tries, 3);
        expectPackageUnderTemporaryName(second);
        std::vector<std::string> heads = headsFor(path);
        ASSERT_EQ(heads.size(), c.requests);
        EXPECT_NE(heads[1].find("Range: bytes=100000-"), std::string::npos) << heads[1];
        EXPECT_EQ(heads[2].find("Range:"), std::string::npos) << heads[2];
        EXPECT_TRUE(nonDecreasing(fractions())) << lines();
        fs::remove(downloads_ + "/" + package_.fileName);
    }
    // A package of one answer is handed back as it is: the installation
    // reports the mismatch.
    server_.route("/p/whole.bin", {.body = first, .acceptRanges = true, .entityTag = "\"w\""});
    ASSERT_TRUE(fetch("/p/whole.bin"));
    EXPECT_EQ(package_.tries, 1);
    EXPECT_EQ(headsFor("/p/whole.bin").size(), 1u);
    EXPECT_EQ(package_.sha1, sha1Hex(first));
}

TEST_F(FetchTest, ATransferCutEveryTimeEndsWithTheCutsLineAfterFourTriesAndLeavesNothing) {
    const std::string body = patternedBytes(200000, 5);
    server_.route("/p/flaky.bin",
                  {.body = body, .cutAfter = 40000, .acceptRanges = true, .entityTag = "\"v1\""});
    EXPECT_FALSE(fetch("/p/flaky.bin"));
    EXPECT_EQ(package_.tries, 4);
    EXPECT_EQ(headsFor("/p/flaky.bin").size(), 4u);
    // Each try takes up where the last one stopped.
    std::vector<std::string> heads = headsFor("/p/flaky.bin");
    for (size_t i = 1; i < heads.size(); ++i) {
        EXPECT_NE(heads[i].find("Range: bytes=" + std::to_string(40000 * i) + "-"),
                  std::string::npos)
            << heads[i];
    }
    EXPECT_TRUE(namesIn(downloads_).empty());
    std::string text = lines();
    EXPECT_EQ(text.substr(text.find("ERROR")), transferFailed(CURLE_PARTIAL_FILE));
    EXPECT_TRUE(nonDecreasing(fractions())) << text;
}

TEST_F(FetchTest, FailuresOtherThanACutAfterBytesAreNotTriedAgain) {
    limits_.connectTimeoutMs = 500;
    limits_.lowSpeedSeconds = 1;
    server_.route("/p/stalled.bin", {.body = patternedBytes(100000, 1), .stallAfter = 3000});
    server_.route("/p/headers-only.bin", {.body = patternedBytes(1000, 1), .cutAfter = 0});
    server_.route("/p/gone.bin", {.body = "", .status = 500});
    // A port that refuses: bound once, then closed.
    std::string refused;
    {
        HttpServer closed;
        refused = closed.url("/p/refused.bin");
    }
    struct Case {
        std::string url;
        int code;
    };
    const std::vector<Case> cases = {
        {server_.url("/p/missing.bin"), CURLE_HTTP_RETURNED_ERROR},
        {server_.url("/p/gone.bin"), CURLE_HTTP_RETURNED_ERROR},
        {server_.url("/p/stalled.bin"), CURLE_OPERATION_TIMEDOUT},
        {server_.url("/p/headers-only.bin"), CURLE_PARTIAL_FILE},
        {refused, CURLE_COULDNT_CONNECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        clearLines();
        size_t requestsBefore = server_.requestHeads().size();
        EXPECT_FALSE(fetchPackage(limits_, downloads_.c_str(), c.url.c_str(), nullptr, &package_));
        EXPECT_EQ(package_.tries, 1);
        EXPECT_LE(server_.requestHeads().size(), requestsBefore + 1);
        EXPECT_EQ(lines().substr(lines().find("ERROR")), transferFailed(c.code));
        EXPECT_TRUE(namesIn(downloads_).empty());
    }
}

// ---------------------------------------------------------------------------
// A stop of the service

// The stop the fetch is handed: the test's own, set once per child process.
std::atomic<bool> testStopAsked{false};
bool testStopRequested() {
    return testStopAsked.load();
}

// A stop is never undone, so each case runs in a child process of its own.
// A transfer that would take minutes, and a pause of a minute before the
// next try, both end within about a second of the stop.
TEST_F(FetchTest, AStopEndsATransferOrThePauseBeforeTheNextTryAtOnce) {
    // The child is this test program started anew by googletest itself,
    // directly: under a cross build's emulator that start fails.
    if (!testsupport::emulatorPrefix().empty()) {
        GTEST_SKIP() << "death tests cannot start the test program under the emulator";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server_.route("/p/trickle.bin",
                  {.body = patternedBytes(200 * 1024, 1), .chunkSize = 1024, .chunkDelayMs = 500});
    server_.route("/p/cut.bin", {.body = patternedBytes(200 * 1024, 1),
                                 .cutAfter = 1000,
                                 .cutAnswers = 1,
                                 .acceptRanges = true,
                                 .entityTag = "\"c1\""});
    // Four connections at once, each trickling: every one of them ends.
    server_.route("/p/ranges.bin", {.body = patternedBytes(1024 * 1024, 1),
                                    .chunkSize = 1024,
                                    .chunkDelayMs = 100,
                                    .acceptRanges = true,
                                    .entityTag = "\"r1\""});
    struct Case {
        std::string path;
        int code;
        bool ranges;
    };
    const Case cases[] = {{"/p/trickle.bin", CURLE_ABORTED_BY_CALLBACK, false},
                          {"/p/cut.bin", CURLE_PARTIAL_FILE, false},
                          {"/p/ranges.bin", CURLE_ABORTED_BY_CALLBACK, true}};
    limits_.firstRetryPauseMs = 60000;
    limits_.stopRequested = testStopRequested;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.ranges) {
            limits_.splitMinimumBytes = 64 * 1024;
            limits_.splitAfterMs = 0;
        }
        EXPECT_EXIT(
            {
                std::thread stopper([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    testStopAsked.store(true);
                });
                auto start = std::chrono::steady_clock::now();
                bool fetched = fetch(c.path);
                double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                stopper.join();
                bool ended = !fetched && seconds < 1.5 && namesIn(downloads_).empty() &&
                             lines().find(transferFailed(c.code)) != std::string::npos &&
                             (!c.ranges || server_.requestHeads().size() > 2);
                std::fprintf(stderr, "took %.2f s: %s", seconds, lines().c_str());
                std::exit(ended ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// ---------------------------------------------------------------------------
// Honest lines

TEST_F(FetchTest, ARedirectsBodyIsNoProgressAndHttpsMayNotRedirectToHttp) {
    const std::string body = patternedBytes(100000, 2);
    server_.route("/p/target.bin", {.body = body, .chunkSize = 10000, .chunkDelayMs = 100});
    std::string hop = "/p/target.bin";
    for (int i = 0; i < 5; ++i) {
        std::string from = "/p/hop" + std::to_string(i);
        server_.route(from, {.body = std::string(5000, 'r'),
                             .status = 302,
                             .extraHeaders = "Location: " + hop + "\r\n"});
        hop = from;
    }
    ASSERT_TRUE(fetch(hop)) << lines();
    // One run of fractions for the package alone: never a 1.0 before its end.
    std::vector<double> seen = fractions();
    EXPECT_TRUE(nonDecreasing(seen)) << lines();
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LT(seen[i], 1.0) << lines();
    EXPECT_EQ(seen.back(), 1.0);
    expectPackageUnderTemporaryName(body);
}

TEST_F(FetchTest, TheJournalTextNamesTheHttpStatusAndWhoSentIt) {
    HttpProxy proxy;
    server_.route("/p/there.bin", {.body = "x"});
    EXPECT_FALSE(fetch("/p/missing.bin"));
    EXPECT_EQ(package_.failure, "HTTP 404");
    proxy.answerEveryRequestWith(407);
    EXPECT_FALSE(fetch("/p/there.bin", proxy.address().c_str()));
    EXPECT_EQ(package_.failure, "HTTP 407 from the proxy");
    // The client's line stays the protocol's.
    EXPECT_EQ(lines().substr(lines().find("ERROR")), transferFailed(CURLE_HTTP_RETURNED_ERROR));
    proxy.answerEveryRequestWith(0);
    EXPECT_TRUE(fetch("/p/there.bin", proxy.address().c_str()));
    EXPECT_EQ(package_.failure, "");
}

TEST(RedactedUrl, CredentialsNeverReachTheJournal) {
    struct Case {
        std::string url, shown;
    };
    const Case cases[] = {
        {"http://alice:TopSecret1@host/pkg/en.zip", "http://***@host/pkg/en.zip"},
        {"https://bob@host:8080/a?b=c@d", "https://***@host:8080/a?b=c@d"},
        {"http://a:b@c@host/x", "http://***@host/x"},
        {"user:pw@host/x.zip", "***@host/x.zip"},
        {"http://host/path@not-credentials", "http://host/path@not-credentials"},
        {"http://host", "http://host"},
        {"", ""},
        // libcurl guesses a scheme here: the "://" of the query is none.
        {"alice:pw@host/x.zip?next=http://y", "***@host/x.zip?next=http://y"},
        // libcurl takes one to three slashes after the scheme.
        {"http:/alice:pw@host/x.zip", "http:/***@host/x.zip"},
        {"http:///alice:pw@host/x.zip", "http:///***@host/x.zip"},
        {"HTTP://alice:pw@host", "HTTP://***@host"},
        // Whatever the scheme looks like, libcurl's own reading of the url decides.
        {"1http://user:secret@127.0.0.1/x.zip", "1http://***@127.0.0.1/x.zip"},
        {"x-y.z+1://user:secret@host/x.zip", "x-y.z+1://***@host/x.zip"},
        {"http://:secret@host/x.zip", "http://***@host/x.zip"},
        {"http://alice:@host/x.zip", "http://***@host/x.zip"},
        {"http://al%40ice:p%3Aw@host/x.zip", "http://***@host/x.zip"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactedUrl(c.url), c.shown) << c.url;
}

// A url without a path makes a local name of its authority, and the error
// line that names that file would carry the password into the journal.
TEST(RedactedText, CredentialsEchoedInAnErrorLineNeverReachTheJournal) {
    struct Case {
        std::string text, url, shown;
    };
    const Case cases[] = {
        {"ERROR 1.0: Couldn't open alice:pw@host#f for writing", "http://alice:pw@host#f",
         "ERROR 1.0: Couldn't open ***@host#f for writing"},
        {"ERROR 1.0: Couldn't open alice:p@w@host for writing", "http://alice:p%40w@host",
         "ERROR 1.0: Couldn't open ***@host for writing"},
        {"ERROR 2.7 curl_easy_perform returned 22", "http://alice:pw@host/x",
         "ERROR 2.7 curl_easy_perform returned 22"},
        {"alice:pw", "http://host/alice:pw", "alice:pw"},
        // A short user name is hidden only where it stands before an '@'.
        {"ERROR 2.7 curl_easy_perform returned 22", "http://a@host/x",
         "ERROR 2.7 curl_easy_perform returned 22"},
        {"ERROR 1.0: Couldn't open a@host for writing", "http://a@host",
         "ERROR 1.0: Couldn't open ***@host for writing"},
    };
    for (const Case& c : cases) EXPECT_EQ(redactedText(c.text, c.url), c.shown) << c.url;
}

}  // namespace
