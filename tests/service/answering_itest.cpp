// The real service goes on answering whatever its clients do: downloads
// that stall or wait their turn, bursts of bounces, connections that never
// finish a request or never read a reply, a flood of resets, a stop in the
// middle of a transfer. Bounds in time are generous: the point is that a
// query is answered at once instead of after the slow thing ends.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/process_log.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace {

using testsupport::request;
using testsupport::waitUntil;

// Builds a complete request: the command word, one parameter to a line, and the empty line that
// marks its end.
std::string downloadRequest(const std::string& url, const std::string& sha1) {
    return "download\r\nurl=" + url + "\r\ncompression=none\r\nsha1=" + sha1 + "\r\n\r\n";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds a version query takes.
double versionQuerySeconds(std::string* reply = nullptr) {
    auto start = std::chrono::steady_clock::now();
    // The limit is far above the bounds the tests check, so a delayed query shows up as a long
    // time and not just as a missing reply.
    std::string got = request("get_engine_version\r\n\r\n", 20000);
    if (reply != nullptr) *reply = got;
    return secondsSince(start);
}

// Reads what arrives within `timeoutMs`, without waiting for the close.
std::string readSome(int fd, int timeoutMs) {
    // On a connection that stays open this takes the whole of `timeoutMs`, then gives back what
    // has come so far.
    return testsupport::readUntilClose(fd, timeoutMs);
}

// Lifts the soft limit on open descriptors to the hard one, as far as a process may go without
// privileges. A usual soft limit of 1024 is too low for the 1200 connections one test holds at
// once. The change lasts for the rest of the test process.
void raiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A service with its own download and model directories, and a slot 0
// that logs every start.
class Answering : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = service_.directory("downloads");
        models_ = service_.directory("models");
        std::string script = service_.file("slot0.sh");
        // `exec` replaces the shell with sleep under the same process id, so the id logged as $$
        // is that of the process that goes on running.
        testsupport::writeFile(script, "#!/bin/sh\necho \"start 0 $$\" >> '" +
                                           service_.file("log.txt") + "'\nexec sleep 60\n");
        chmod(script.c_str(), 0755);
        service_.writeConfig("[Process0]\nCommandLine=" + script +
                             "\n[Downloader]\nspeechModelDownloadPath=" + downloads_ +
                             "/\nspeechModelExtractPath=" + models_ + "/\n");
        service_.startAndWaitListening();
    }

    void TearDown() override {
        // One test stops the service itself, and then there is nothing left to signal or wait for.
        if (service_.running()) {
            service_.sendSignal(SIGTERM);
            service_.waitExit();
        }
    }

    int slot0Starts() const {
        int starts = 0;
        for (const std::string& line : testsupport::processLogLines(service_.file("log.txt"))) {
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test, and the bool adds 0 or 1.
            starts += line.rfind("start 0 ", 0) == 0;
        }
        return starts;
    }

    testsupport::ServiceProcess service_;
    testsupport::HttpServer http_;
    std::string downloads_;
    std::string models_;
};

TEST_F(Answering, QueriesAndBouncesGoOnBesideStalledDownloadsAndASecondDownloadIsToldItWaits) {
    testsupport::HttpRoute silent;
    silent.silent = true;
    http_.route("/silent.bin", silent);
    testsupport::HttpRoute trickle;
    trickle.body = std::string(400, 't');
    trickle.chunkSize = 2;
    trickle.chunkDelayMs = 1000;
    http_.route("/trickle.bin", trickle);

    int first = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(testsupport::sendText(
        first, downloadRequest(http_.url("/silent.bin"), std::string(40, '0'))));
    ASSERT_TRUE(waitUntil(10000, [&] { return !http_.requestLines().empty(); }));

    std::string reply;
    EXPECT_LT(versionQuerySeconds(&reply), 3.0) << "a version query waited for the download";
    EXPECT_EQ(reply, "0.0.0\r\n\r\n");
    EXPECT_EQ(request("bounce\r\n\r\n", 10000), "bouncing\r\n\r\n");

    // A second download, asked while the first stalls: told at once that it waits.
    int second = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(testsupport::sendText(
        second, downloadRequest(http_.url("/trickle.bin"), std::string(40, '0'))));
    EXPECT_EQ(readSome(second, 2000), "DOWNLOAD: 0.000000\r\n");
    EXPECT_EQ(http_.requestLines().size(), 1u) << "two transfers ran at once";

    EXPECT_LT(versionQuerySeconds(), 3.0);

    // A stop in the middle of a transfer ends the service promptly.
    auto stopAsked = std::chrono::steady_clock::now();
    service_.sendSignal(SIGTERM);
    EXPECT_EQ(service_.waitExit(15000), 0);
    EXPECT_LT(secondsSince(stopAsked), 10.0);
    close(first);
    close(second);
}

TEST_F(Answering, ADownloadOfTheServicesOwnPortEndsInAnErrorWithoutHoldingAnyone) {
    auto start = std::chrono::steady_clock::now();
    std::string reply =
        request(downloadRequest("http://127.0.0.1:" + std::to_string(kCommandPort) + "/x.zip",
                                std::string(40, '0')),
                30000);
    EXPECT_LT(secondsSince(start), 20.0);
    EXPECT_NE(reply.find("ERROR 2.7"), std::string::npos) << reply;
    EXPECT_LT(versionQuerySeconds(), 3.0);
}

TEST_F(Answering, TwentyBouncesAtOnceAreAnsweredAtOnceAndJoinInTwoRestarts) {
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        int fd = testsupport::connectLoopback(kCommandPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(testsupport::sendText(fd, "bounce\r\n\r\n"));
        clients.push_back(fd);
    }
    for (int fd : clients) EXPECT_EQ(readSome(fd, 1000).substr(0, 12), "bouncing\r\n\r\n");
    EXPECT_LT(versionQuerySeconds(), 2.0) << "a version query waited for the restarts";
    // Each connection closes once the restart it asked for has ended.
    for (int fd : clients) {
        bool closed = false;
        testsupport::readUntilClose(fd, 15000, &closed);
        EXPECT_TRUE(closed);
        close(fd);
    }
    int starts = slot0Starts();
    EXPECT_GE(starts, 1);
    EXPECT_LE(starts, 3) << "bounces that waited to begin were not joined";
}

TEST_F(Answering, SilentAndTricklingConnectionsCannotKeepARequestOut) {
    raiseDescriptorLimit();
    std::vector<int> silent;
    for (int i = 0; i < 1000; ++i) {
        int fd = testsupport::connectLoopback(kCommandPort);
        ASSERT_GE(fd, 0) << "silent connection " << i;
        silent.push_back(fd);
    }
    std::vector<int> trickling;
    for (int i = 0; i < 200; ++i) {
        int fd = testsupport::connectLoopback(kCommandPort);
        ASSERT_GE(fd, 0) << "trickling connection " << i;
        trickling.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        while (!stop) {
            for (int fd : trickling) send(fd, "g", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string reply;
    EXPECT_LT(versionQuerySeconds(&reply), 3.0);
    EXPECT_EQ(reply, "0.0.0\r\n\r\n");
    stop = true;
    trickler.join();
    for (int fd : silent) close(fd);
    for (int fd : trickling) close(fd);
}

TEST_F(Answering, AClientThatNeverReadsItsReplyHoldsNoOtherDownload) {
    // A digest of a million control bytes is echoed escaped in the reply's
    // error line: cut, it fits the socket's buffers whether read or not.
    const std::string body = "package";
    testsupport::HttpRoute route;
    route.body = body;
    http_.route("/p.bin", route);
    int greedy = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(greedy, 0);
    int one = 1;
    setsockopt(greedy, SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
    ASSERT_TRUE(testsupport::sendText(
        greedy, downloadRequest(http_.url("/p.bin"), std::string(1000000, '\x01'))));

    std::string reply =
        request(downloadRequest(http_.url("/p.bin"), testsupport::sha1Hex(body)), 20000);
    EXPECT_NE(reply.find("COMPLETE\r\n"), std::string::npos) << reply.substr(0, 300);

    std::string unread = testsupport::readUntilClose(greedy, 5000);
    size_t error = unread.find("ERROR 0.0");
    ASSERT_NE(error, std::string::npos) << unread.substr(0, 300);
    EXPECT_LT(unread.size() - error, 2200u) << "the echoed digest was not cut";
    close(greedy);
}

TEST_F(Answering, ABurstOfResetsLeavesAFewLinesAndTheirCount) {
    raiseDescriptorLimit();
    for (int round = 0; round < 20; ++round) {
        std::vector<int> fds;
        for (int i = 0; i < 100; ++i) {
            int fd = testsupport::connectLoopback(kCommandPort);
            if (fd >= 0) fds.push_back(fd);
        }
        for (int fd : fds) {
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
        }
    }
    ASSERT_TRUE(service_.waitForOutput("ERROR 2.5: recv failed with error 104\n"))
        << service_.output().substr(0, 500);
    EXPECT_TRUE(service_.waitForOutput("left out ", 5000)) << service_.output().substr(0, 500);
    std::string output = service_.output();
    size_t lines = 0;
    for (size_t at = output.find("\nERROR 2.5"); at != std::string::npos;
         at = output.find("\nERROR 2.5", at + 1)) {
        ++lines;
    }
    EXPECT_LT(lines, 60u) << "every reset was told";
    EXPECT_NE(output.find("left out "), std::string::npos);
    EXPECT_EQ(request("get_engine_version\r\n\r\n"), "0.0.0\r\n\r\n");
}

}  // namespace
