// The download command end to end: the real service, real packages on a
// loopback HTTP server, a real client connection.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::waitUntil;

using testsupport::namesIn;
using testsupport::patternedBytes;
using testsupport::sha1Hex;

namespace {

std::string downloadRequest(const std::string& url, const std::string& compression,
                            const std::string& sha1) {
    return "download\r\nurl=" + url + "\r\ncompression=" + compression + "\r\nsha1=" + sha1 +
           "\r\n\r\n";
}

// Empty when the reply is progress lines followed by exactly `finalLine`;
// otherwise says what is wrong with it.
std::string replyProblem(const std::string& reply, const std::string& finalLine) {
    if (reply.size() < finalLine.size() ||
        reply.compare(reply.size() - finalLine.size(), finalLine.size(), finalLine) != 0) {
        return "the reply does not end in the final line: [" + reply + "]";
    }
    std::string progress = reply.substr(0, reply.size() - finalLine.size());
    for (size_t start = 0; start < progress.size();) {
        size_t end = progress.find("\r\n", start);
        if (end == std::string::npos || progress.compare(start, 10, "DOWNLOAD: ") != 0) {
            return "a line before the final one is no progress line: [" + reply + "]";
        }
        start = end + 2;
    }
    return "";
}

// A service whose downloads and models lie in its own directory. Slot 0
// writes its working directory into a file when "bounce" starts it.
class DownloadService : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = service_.directory("downloads");
        models_ = service_.directory("models");
        whereFile_ = service_.file("where.txt");
        service_.writeConfig(config());
        service_.startAndWaitListening();
    }

    // Serves `body` under `name` and asks the service to install it.
    std::string download(const std::string& name, const std::string& body,
                         const std::string& compression, const std::string& sha1) {
        testsupport::HttpRoute route;
        route.body = body;
        http_.route("/pkg/" + name, route);
        return testsupport::request(downloadRequest(http_.url("/pkg/" + name), compression, sha1),
                                    30000);
    }

    // The configuration of SetUp with `extra` lines added to [Downloader].
    std::string config(const std::string& extra = "") const {
        return "[Settings]\nServiceName=VornickController\n"
               "[Process0]\nCommandLine=sh -c \"pwd > " +
               whereFile_ +
               "\"\nWorkingDir=\n"
               "[Process1]\nCommandLine=\nWorkingDir=\n"
               "[Controller]\nspeechEngineVersionFilePath=" +
               service_.file("version.txt") +
               "\n[Downloader]\nspeechModelDownloadPath=" + downloads_ +
               "/\nspeechModelExtractPath=" + models_ + "/\n" + extra;
    }

    testsupport::ServiceProcess service_;
    testsupport::HttpServer http_{true};
    std::string downloads_;
    std::string models_;
    std::string whereFile_;
};

TEST_F(DownloadService, InstallsZipAndPlainPackagesAndLeavesTheWorkingDirectoryAlone) {
    const std::string big = patternedBytes(600 * 1024, 11);
    testsupport::writeFile(models_ + "/ENG/model.bin", "an older model");
    testsupport::writeFile(models_ + "/ENG/notes.txt", "not in the package");
    std::string zip = testsupport::buildZip({
        {.name = "ENG/voices", .directory = true},
        {.name = "ENG/version.txt", .data = "4.2.0\n"},
        {.name = "ENG/model.bin", .data = big, .deflate = true},
        {.name = "ENG/sub/deeper/table.bin", .data = std::string(300 * 1024, 't')},
    });

    std::string reply = download("eng.zip", zip, "zip", sha1Hex(zip));
    EXPECT_EQ(replyProblem(reply, "COMPLETE\r\n"), "");
    EXPECT_NE(reply.find("DOWNLOAD: "), std::string::npos) << reply;
    EXPECT_TRUE(readFile(models_ + "/ENG/model.bin") == big)
        << "model.bin is not the entry's bytes";
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "4.2.0\n");
    EXPECT_EQ(fs::file_size(models_ + "/ENG/sub/deeper/table.bin"), 300u * 1024);
    EXPECT_TRUE(fs::is_directory(models_ + "/ENG/voices"));
    EXPECT_EQ(readFile(models_ + "/ENG/notes.txt"), "not in the package");
    // The package is deleted once the reply is closed, before the next
    // download starts (which the plain packages' checks below see).
    EXPECT_TRUE(waitUntil(10000, [&] { return namesIn(downloads_).empty(); }));
    // One line for the journal per download.
    EXPECT_TRUE(
        service_.waitForOutput("download " + http_.url("/pkg/eng.zip") + ": COMPLETE (1 try)\n"))
        << service_.output();

    for (const std::string& body : {std::string("plain one"), std::string("plain two")}) {
        reply = download("plain.dat", body, "none", sha1Hex(body));
        EXPECT_EQ(replyProblem(reply, "COMPLETE\r\n"), "");
        EXPECT_EQ(readFile(models_ + "/plain.dat"), body);
        EXPECT_TRUE(namesIn(downloads_).empty());
    }

    reply = download("empty.zip", "", "zip", sha1Hex(""));
    EXPECT_EQ(replyProblem(reply, "COMPLETE\r\n"), "");

    // A managed process started without a working directory starts where
    // the service was started: the installations never moved it.
    EXPECT_EQ(testsupport::request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
    ASSERT_TRUE(
        waitUntil(10000, [&] { return readFile(whereFile_).find('\n') != std::string::npos; }));
    EXPECT_EQ(readFile(whereFile_), service_.dir() + "\n");
}

TEST_F(DownloadService, EveryFailureEndsWithExactlyOneErrorLine) {
    const std::string body = "some package";
    const std::string right = sha1Hex(body);

    EXPECT_EQ(testsupport::request("download\r\nurl=" + http_.url("/pkg/x") +
                                   "\r\ncompression=none\r\n\r\n"),
              "");
    EXPECT_TRUE(http_.requestLines().empty()) << "a request without sha1 fetched something";

    std::string upper = right;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(replyProblem(download("a.bin", body, "none", upper),
                           "ERROR 0.0: SHA-1 hashes don't match (expected " + upper + "; got " +
                               right + ")\r\n"),
              "");
    EXPECT_TRUE(service_.waitForOutput("download " + http_.url("/pkg/a.bin") +
                                       ": ERROR 0.0: SHA-1 hashes don't match (expected " + upper +
                                       "; got " + right + ") (1 try)\n"))
        << service_.output();
    // Control bytes of a url reach the journal escaped, not as they are.
    download("esc\x1b[2J.bin", body, "none", right);
    EXPECT_TRUE(
        service_.waitForOutput("download " + http_.url("/pkg/esc\\x1B[2J.bin") + ": ERROR "))
        << service_.output();
    EXPECT_EQ(replyProblem(download("a.bin", body, "ZIP", right),
                           "ERROR 0.1: Unrecognized compression type ZIP\r\n"),
              "");
    const std::string longType(300, 'Z');
    EXPECT_EQ(replyProblem(download("a.bin", body, longType, right),
                           "ERROR 0.1: Unrecognized compression type " + longType + "\r\n"),
              "");
    EXPECT_EQ(
        replyProblem(download("a.bin", body, "zip", right), "ERROR 1.1: zip_open failed: 19\r\n"),
        "");

    std::string unreadable = testsupport::withUnsupportedMethod(
        testsupport::buildZip(
            {{.name = "ok.bin", .data = "ok"}, {.name = "bad.bin", .data = "bad"}}),
        "bad.bin");
    EXPECT_EQ(replyProblem(download("u.zip", unreadable, "zip", sha1Hex(unreadable)),
                           "ERROR 1.2: zip_fopen_index(1) failed\r\n"),
              "");

    const std::string longName(300, 'L');
    std::string tooLong = testsupport::buildZip({{.name = longName, .data = "x"}});
    EXPECT_EQ(replyProblem(download("l.zip", tooLong, "zip", sha1Hex(tooLong)),
                           "ERROR 1.3: fopen(" + longName.substr(0, 259) + ") failed\r\n"),
              "");

    for (const std::string& escaping :
         {std::string("../x.bin"), std::string("/x-vornick-itest.bin")}) {
        std::string zip = testsupport::buildZip({{.name = escaping, .data = "out"}});
        EXPECT_EQ(replyProblem(download("e.zip", zip, "zip", sha1Hex(zip)),
                               "ERROR 1.3: fopen(" + escaping + ") failed\r\n"),
                  "");
    }
    EXPECT_FALSE(fs::exists(service_.file("x.bin")));
    EXPECT_FALSE(fs::exists("/x-vornick-itest.bin"));
    EXPECT_TRUE(namesIn(models_).empty()) << "a failed extraction installed files";
    EXPECT_TRUE(namesIn(downloads_).empty());

    fs::remove_all(models_);
    EXPECT_EQ(
        replyProblem(
            download("a.bin", body, "none", right),
            "ERROR 1.5: rename failed with unexpected error code 2 when trying to move a.bin to " +
                models_ + "//a.bin\r\n"),
        "");
    EXPECT_TRUE(namesIn(downloads_).empty());
}

TEST_F(DownloadService, ClientThatHangsUpDuringTheTransferStillGetsThePackageInstalled) {
    const std::string body = patternedBytes(256 * 1024, 5);
    testsupport::HttpRoute slow;
    slow.body = body;
    slow.chunkDelayMs = 50;
    http_.route("/pkg/slow.bin", slow);
    int fd = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendText(
        fd, downloadRequest(http_.url("/pkg/slow.bin"), "none", sha1Hex(body))));
    ASSERT_TRUE(waitUntil(10000, [&] { return !http_.requestLines().empty(); }));
    close(fd);

    // The download goes on without its client and installs in the end.
    EXPECT_TRUE(waitUntil(30000, [&] {
        return readFile(models_ + "/slow.bin") == body && namesIn(downloads_).empty();
    })) << "slow.bin was not installed whole, or its download was left behind";
}

// The journal's line says what the client's cannot: an HTTP status and who
// sent it, how many tries the transfer took; credentials of a url or a
// proxy never appear in it.
TEST_F(DownloadService, TheJournalNamesStatusesAndTriesAndNeverCredentials) {
    testsupport::HttpProxy proxy;
    proxy.answerEveryRequestWith(407);
    const std::string body = patternedBytes(200 * 1024, 3);
    testsupport::HttpRoute cut;
    cut.body = body;
    cut.cutAfter = 100 * 1024;
    cut.cutAnswers = 1;
    cut.acceptRanges = true;
    cut.entityTag = "\"e1\"";
    http_.route("/pkg/cut.bin", cut);
    std::string port = std::to_string(http_.port());
    std::string secretUrl = "http://alice:TopSecret1@127.0.0.1:" + port;
    std::string shownUrl = "http://***@127.0.0.1:" + port;
    std::string proxyUrl = "http://carol:Hidden2@127.0.0.1:" + std::to_string(proxy.port());
    // Each request follows the journal line of the one before, which the
    // worker writes just before it finishes that download (the package's
    // removal), so a request may first be told that it waits.
    auto request = [](const std::string& text) {
        std::string reply = testsupport::request(text, 30000);
        const std::string waiting = "DOWNLOAD: 0.000000\r\n";
        if (reply.rfind(waiting, 0) == 0) reply.erase(0, waiting.size());
        return reply;
    };

    EXPECT_EQ(request(downloadRequest(secretUrl + "/pkg/missing.zip", "zip", sha1Hex(body))),
              "ERROR 2.7 curl_easy_perform returned 22\r\n");
    EXPECT_TRUE(service_.waitForOutput("download " + shownUrl +
                                       "/pkg/missing.zip: ERROR 2.7 curl_easy_perform returned 22 "
                                       "(HTTP 404; 1 try)\n"))
        << service_.output();
    std::string viaProxy = downloadRequest(secretUrl + "/pkg/cut.bin", "none", sha1Hex(body));
    viaProxy.insert(viaProxy.size() - 2, "proxy=" + proxyUrl + "\r\n");
    EXPECT_EQ(request(viaProxy), "ERROR 2.7 curl_easy_perform returned 22\r\n");
    EXPECT_TRUE(service_.waitForOutput("download " + shownUrl +
                                       "/pkg/cut.bin: ERROR 2.7 curl_easy_perform returned 22 "
                                       "(HTTP 407 from the proxy; 1 try)\n"))
        << service_.output();

    // Cut once, then the rest asked for and appended.
    std::string reply = request(downloadRequest(secretUrl + "/pkg/cut.bin", "none", sha1Hex(body)));
    EXPECT_EQ(replyProblem(reply, "COMPLETE\r\n"), "");
    EXPECT_TRUE(readFile(models_ + "/cut.bin") == body) << "cut.bin is not the whole package";
    EXPECT_TRUE(
        service_.waitForOutput("download " + shownUrl + "/pkg/cut.bin: COMPLETE (2 tries)\n"))
        << service_.output();
    // libcurl takes a scheme that starts with a digit, and its credentials with it.
    EXPECT_EQ(request(downloadRequest("1http://bob:Digits3@127.0.0.1:" + port + "/pkg/cut.bin",
                                      "none", sha1Hex(body))),
              "ERROR 2.7 curl_easy_perform returned 1\r\n");
    EXPECT_TRUE(service_.waitForOutput("download 1http://***@127.0.0.1:" + port + "/pkg/cut.bin"))
        << service_.output();
    EXPECT_EQ(service_.output().find("TopSecret1"), std::string::npos) << service_.output();
    EXPECT_EQ(service_.output().find("Hidden2"), std::string::npos) << service_.output();
    EXPECT_EQ(service_.output().find("Digits3"), std::string::npos) << service_.output();
}

// A large package from a server that holds each connection back comes over
// the configured connections at once (4 unless configured), in ranges with
// If-Range; one connection configured keeps it to one stream.
TEST_F(DownloadService, ALargePackageFromAThrottledServerComesOverTheConfiguredConnections) {
    const std::string body = patternedBytes(40 * 1024 * 1024, 12);
    testsupport::HttpRoute throttled;
    throttled.body = body;
    throttled.chunkSize = 64 * 1024;
    throttled.chunkDelayMs = 4;
    throttled.acceptRanges = true;
    throttled.entityTag = "\"big\"";
    http_.route("/pkg/big.bin", throttled);
    struct Case {
        std::string setting;
        bool ranges;
    };
    const Case cases[] = {{"", true}, {"downloadConnections=1\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        service_.sendSignal(SIGTERM);
        ASSERT_EQ(service_.waitExit(15000), 0);
        while (service_.nextNotify(200)) {}  // the stopped instance's reports
        service_.writeConfig(config(c.setting));
        service_.startAndWaitListening();
        size_t before = http_.requestHeads().size();
        std::string reply = testsupport::request(
            downloadRequest(http_.url("/pkg/big.bin"), "none", sha1Hex(body)), 60000);
        EXPECT_EQ(replyProblem(reply, "COMPLETE\r\n"), "");
        EXPECT_TRUE(readFile(models_ + "/big.bin") == body) << "big.bin is not the package";
        std::vector<std::string> heads = http_.requestHeads();
        heads.erase(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(before));
        size_t ranged = 0;
        for (const std::string& head : heads) {
            if (head.find("\r\nRange: bytes=") == std::string::npos) continue;
            ++ranged;
            EXPECT_NE(head.find("\r\nIf-Range: \"big\"\r\n"), std::string::npos) << head;
        }
        EXPECT_EQ(ranged > 0, c.ranges) << heads.size() << " requests";
        EXPECT_TRUE(service_.waitForOutput("big.bin: COMPLETE (1 try)")) << service_.output();
        fs::remove(models_ + "/big.bin");
    }
}

// A second download whose url's name is refused is told so as its first
// line, not that it waits.
TEST_F(DownloadService, AWaitingDownloadWithARefusedNameGetsNoProgressLineFirst) {
    testsupport::HttpRoute silent;
    silent.silent = true;
    http_.route("/pkg/silent.bin", silent);
    int first = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(testsupport::sendText(
        first, downloadRequest(http_.url("/pkg/silent.bin"), "none", std::string(40, '0'))));
    ASSERT_TRUE(waitUntil(10000, [&] { return !http_.requestLines().empty(); }));
    int second = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(testsupport::sendText(
        second, downloadRequest(http_.url("/pkg/.."), "none", std::string(40, '0'))));
    EXPECT_EQ(testsupport::readUntilClose(second, 1500), "");
    close(first);
    close(second);
}

TEST_F(DownloadService, AMissingDownloadDirectoryIsNamedInTheJournal) {
    fs::remove_all(downloads_);
    EXPECT_EQ(
        testsupport::request(downloadRequest(http_.url("/pkg/a.bin"), "none", sha1Hex("a")), 30000),
        "ERROR 1.0: Couldn't open a.bin for writing\r\n");
    EXPECT_TRUE(service_.waitForOutput("download " + http_.url("/pkg/a.bin") +
                                       ": ERROR 1.0: Couldn't open a.bin for writing (download "
                                       "directory " +
                                       downloads_ + "/: No such file or directory)\n"))
        << service_.output();
}

// A stop during a transfer that would take minutes ends the service at
// once, with nothing of the package installed.
TEST_F(DownloadService, AStopDuringATransferEndsItPromptly) {
    testsupport::HttpRoute trickle;
    trickle.body = patternedBytes(100 * 1024, 8);
    trickle.chunkSize = 1024;
    trickle.chunkDelayMs = 500;
    http_.route("/pkg/trickle.bin", trickle);
    int fd = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendText(
        fd, downloadRequest(http_.url("/pkg/trickle.bin"), "none", sha1Hex(trickle.body))));
    ASSERT_TRUE(waitUntil(10000, [&] { return !http_.requestLines().empty(); }));
    service_.sendSignal(SIGTERM);
    EXPECT_EQ(service_.waitExit(10000), 0);
    close(fd);
    EXPECT_EQ(namesIn(models_), std::set<std::string>{});
}

}  // namespace
