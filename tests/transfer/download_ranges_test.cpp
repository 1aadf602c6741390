// A package fetched over several connections at once: when the first
// answer allows it, the rest comes in ranges with If-Range, each written
// where it belongs, with every rule of a single stream kept; when it does
// not, one stream as before. Real transfers from the loopback HTTP server,
// serving each connection on a thread of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/status_stream.h"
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

constexpr size_t kPackageSize = 3 * 1024 * 1024 + 17;
const std::string kTag = "\"p1\"";

// One range request as the server saw it.
struct RangeAsked {
    uint64_t first, last;
    std::string ifRange;
};

class RangesTest : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
        // Small enough to split a package of a few MiB, at once, into ranges of
        // 32 KiB to 512 KiB; pauses short: the rules, not the waits, are under test.
        limits_.connections = 4;
        limits_.splitMinimumBytes = 512 * 1024;
        limits_.splitAfterMs = 0;
        limits_.firstRetryPauseMs = 20;
    }

    bool fetch(const std::string& url, const char* proxy = nullptr) {
        clearLines();
        return fetchPackage(limits_, downloads_.c_str(), url.c_str(), proxy, &package_);
    }

    // A route that qualifies for ranges, throttled so that the ranges overlap
    // in time: 16 KiB every 2 ms on each connection.
    static HttpRoute splittable(const std::string& body) {
        return HttpRoute{.body = body,
                         .chunkSize = 16384,
                         .chunkDelayMs = 2,
                         .acceptRanges = true,
                         .entityTag = kTag};
    }

    std::vector<std::string> headsFor(const std::string& path) const {
        std::vector<std::string> found;
        for (const std::string& head : server_.requestHeads()) {
            if (head.rfind("GET " + path + " ", 0) == 0) found.push_back(head);
        }
        return found;
    }

    static std::vector<RangeAsked> rangesIn(const std::vector<std::string>& heads) {
        std::vector<RangeAsked> ranges;
        std::smatch match;
        for (const std::string& head : heads) {
            if (!std::regex_search(head, match,
                                   std::regex("\r\nRange: bytes=([0-9]+)-([0-9]*)\r\n")))
                continue;
            RangeAsked range{std::stoull(match[1]),
                             match[2].length() > 0 ? std::stoull(match[2]) : UINT64_MAX, ""};
            if (std::regex_search(head, match, std::regex("\r\nIf-Range: ([^\r]*)\r\n")))
                range.ifRange = match[1];
            ranges.push_back(range);
        }
        return ranges;
    }

    std::vector<double> fractions() const {
        std::vector<double> found;
        std::string text = lines();
        for (size_t at = text.find("DOWNLOAD: "); at != std::string::npos;
             at = text.find("DOWNLOAD: ", at + 1)) {
            found.push_back(std::strtod(text.c_str() + at + 10, nullptr));
        }
        return found;
    }

    void expectPackage(const std::string& body) {
        EXPECT_EQ(namesIn(downloads_), std::set<std::string>{package_.fileName});
        EXPECT_TRUE(testsupport::readFile(package_.path) == body) << "the file is not the body";
        EXPECT_EQ(package_.sha1, sha1Hex(body));
        std::vector<double> seen = fractions();
        ASSERT_FALSE(seen.empty()) << lines();
        for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << lines();
        EXPECT_EQ(seen.back(), 1.0) << lines();
        EXPECT_EQ(lines().find("ERROR"), std::string::npos) << lines();
    }

    void removePackage() { fs::remove(package_.path); }

    DownloadLimits limits_;
    HttpServer server_{true};
    FetchedPackage package_;
};

// The ranges after the first answer's part cover the rest of the package
// exactly once, each with If-Range and the validator.
void expectRangesCoverTheRest(const std::vector<RangeAsked>& ranges, uint64_t size) {
    ASSERT_FALSE(ranges.empty());
    std::vector<RangeAsked> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const RangeAsked& a, const RangeAsked& b) { return a.first < b.first; });
    EXPECT_GT(sorted.front().first, 0u) << "the first answer's own bytes were asked for again";
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(sorted[i].ifRange, kTag);
        EXPECT_LE(sorted[i].first, sorted[i].last);
        if (i > 0) {
            EXPECT_EQ(sorted[i].first, sorted[i - 1].last + 1) << "range " << i;
        }
    }
    EXPECT_EQ(sorted.back().last, size - 1);
}

TEST_F(RangesTest, TheRestComesInRangesOverSeveralConnectionsDirectlyBehindARedirectOrAProxy) {
    const std::string body = patternedBytes(kPackageSize, 11);
    HttpProxy proxy;
    struct Case {
        std::string what;
        std::string asked;   // the url's path
        std::string served;  // the path that serves the package
        bool viaProxy;
    };
    const std::vector<Case> cases = {
        {"directly", "/p/direct.bin", "/p/direct.bin", false},
        {"behind a redirect", "/p/moved.bin", "/p/real.bin", false},
        {"through a proxy", "/p/proxied.bin", "/p/proxied.bin", true},
    };
    server_.route("/p/moved.bin",
                  {.body = "moved", .status = 302, .extraHeaders = "Location: /p/real.bin\r\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.route(c.served, splittable(body));
        ASSERT_TRUE(fetch(server_.url(c.asked), c.viaProxy ? proxy.address().c_str() : nullptr))
            << lines();
        expectPackage(body);
        EXPECT_EQ(package_.tries, 1);
        EXPECT_TRUE(package_.resumed);
        std::vector<std::string> heads = headsFor(c.served);
        ASSERT_GE(heads.size(), 2u);
        EXPECT_EQ(heads[0].find("Range:"), std::string::npos) << heads[0];
        expectRangesCoverTheRest(rangesIn(heads), body.size());
        // The redirect is followed once: every range goes to where it led.
        if (c.asked != c.served) {
            EXPECT_EQ(headsFor(c.asked).size(), 1u);
        }
        if (c.viaProxy) {
            EXPECT_EQ(proxy.requestLines().size(), heads.size());
        }
        removePackage();
    }
    // The connections ran at once. (How many at most the server cannot
    // tell exactly: it may still be closing a connection the client dropped.)
    EXPECT_GE(server_.mostAnsweredAtOnce(), 2u);
}

TEST_F(RangesTest, AServerOrASettingThatDoesNotAllowRangesGetsOneStream) {
    const std::string body = patternedBytes(kPackageSize, 12);
    struct Case {
        std::string what;
        HttpRoute route;
        int connections = 4;
        bool split;
    };
    HttpRoute dated = splittable(body);
    dated.entityTag.clear();
    dated.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
    dated.date = "Tue, 01 Dec 2026 10:01:00 GMT";
    HttpRoute lastMinute = dated;
    lastMinute.date = "Tue, 01 Dec 2026 10:00:59 GMT";
    HttpRoute undated = dated;
    undated.date.clear();
    HttpRoute weak = splittable(body);
    weak.entityTag = "W/\"p1\"";
    HttpRoute noRanges = splittable(body);
    noRanges.acceptRanges = false;
    HttpRoute noLength = splittable(body);
    noLength.announceLength = false;
    HttpRoute small = splittable(body.substr(0, 512 * 1024 - 1));
    const std::vector<Case> cases = {
        {"a strong tag", splittable(body), 4, true},
        {"a date a minute before the answer's", dated, 4, true},
        {"a date under a minute before the answer's", lastMinute, 4, false},
        {"a date and no answer date", undated, 4, false},
        {"a weak tag", weak, 4, false},
        {"no Accept-Ranges", noRanges, 4, false},
        {"no length", noLength, 4, false},
        {"under the minimum size", small, 4, false},
        {"one connection configured", splittable(body), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/p/" + std::to_string(&c - cases.data()) + ".bin";
        server_.route(path, c.route);
        limits_.connections = c.connections;
        ASSERT_TRUE(fetch(server_.url(path))) << lines();
        EXPECT_TRUE(testsupport::readFile(package_.path) == c.route.body);
        EXPECT_EQ(package_.sha1, sha1Hex(c.route.body));
        EXPECT_EQ(package_.resumed, c.split);
        size_t requests = headsFor(path).size();
        if (c.split) {
            EXPECT_GT(requests, 2u);
        } else {
            EXPECT_EQ(requests, 1u);
        }
        removePackage();
    }
}

TEST_F(RangesTest, ACutRangeIsTakenUpOnItsOwnWithItsValidator) {
    const std::string body = patternedBytes(kPackageSize, 13);
    HttpRoute route = splittable(body);
    route.cutRangeAnswers = 2;
    route.rangeCutAfter = 20000;
    server_.route("/p/cut.bin", route);
    ASSERT_TRUE(fetch(server_.url("/p/cut.bin"))) << lines();
    expectPackage(body);
    EXPECT_EQ(package_.tries, 3);
    std::vector<RangeAsked> ranges = rangesIn(headsFor("/p/cut.bin"));
    // The two cut ranges are asked for again from where each stopped, to
    // their own ends: no range is asked for twice from its start.
    for (size_t i = 0; i < ranges.size(); ++i) {
        for (size_t j = i + 1; j < ranges.size(); ++j) EXPECT_NE(ranges[i].first, ranges[j].first);
    }
    size_t resumes = 0;
    for (const RangeAsked& taken : ranges) {
        for (const RangeAsked& cut : ranges) {
            if (taken.first == cut.first + 20000 && taken.last == cut.last) ++resumes;
        }
        EXPECT_EQ(taken.ifRange, kTag);
    }
    EXPECT_EQ(resumes, 2u);
}

// A range answered with the whole of a replaced file (If-Range honoured:
// 200), or with a range of it (If-Range ignored: another tag) ends every
// range, and the new package comes whole over one stream from byte 0.
TEST_F(RangesTest, AFileReplacedDuringTheTransferStartsOverFromOneStream) {
    const std::string first = patternedBytes(kPackageSize, 14);
    const std::string second = patternedBytes(kPackageSize - 4096, 15);
    struct Case {
        std::string what;
        bool ignoreIfRange;
    };
    const std::vector<Case> cases = {{"If-Range honoured", false}, {"If-Range ignored", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = "/p/" + std::to_string(&c - cases.data()) + ".bin";
        HttpRoute route = splittable(first);
        route.chunkDelayMs = 10;
        server_.route(path, route);
        bool fetched = false;
        std::thread fetching([&] { fetched = fetch(server_.url(path)); });
        while (headsFor(path).size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        route.body = second;
        route.entityTag = "\"p2\"";
        route.ignoreIfRange = c.ignoreIfRange;
        route.chunkDelayMs = 0;
        server_.route(path, route);
        fetching.join();
        ASSERT_TRUE(fetched) << lines();
        expectPackage(second);
        // Once the new file showed, no range is asked for again.
        std::vector<std::string> heads = headsFor(path);
        size_t firstNew = heads.size();
        for (size_t i = 0; i < heads.size(); ++i) {
            bool whole = heads[i].find("Range:") == std::string::npos;
            if (i > 0 && whole) firstNew = std::min(firstNew, i);
        }
        if (c.ignoreIfRange) {
            ASSERT_LT(firstNew, heads.size()) << "no new request from byte 0";
            EXPECT_EQ(heads.size(), firstNew + 1) << "ranges after the start from byte 0";
        }
        removePackage();
    }
}

}  // namespace
