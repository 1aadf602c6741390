// The real service's download queue: its bounds, clients that leave before
// their turn, the journal under a flood of refused downloads, and the stop,
// which ends every client's reply with its line. No managed process is
// configured, as in the packaged default.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace {

using testsupport::waitUntil;

const std::string kWaiting = "DOWNLOAD: 0.000000\r\n";
const std::string kQueueFull =
    "ERROR 2.8: Download refused: 16 downloads or 16 MiB of their parameters already wait\r\n";
const std::string kNeverStarted = "ERROR 2.9: Download never started: the service is stopping\r\n";

std::string downloadRequest(const std::string& url) {
    return "download\r\nurl=" + url + "\r\ncompression=zip\r\nsha1=" + std::string(40, '0') +
           "\r\n\r\n";
}

// The last CR LF line of a reply.
std::string lastLine(const std::string& reply) {
    if (reply.size() < 2) return reply;
    size_t start = reply.rfind("\r\n", reply.size() - 3);
    return reply.substr(start == std::string::npos ? 0 : start + 2);
}

class DownloadQueueService : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = service_.directory("downloads");
        models_ = service_.directory("models");
        service_.writeConfig("[Downloader]\nspeechModelDownloadPath=" + downloads_ +
                             "/\nspeechModelExtractPath=" + models_ + "/\n");
        // A transfer that holds the worker: a few bytes, then nothing.
        testsupport::HttpRoute stalled;
        stalled.body = std::string(100000, 's');
        stalled.stallAfter = 1000;
        http_.route("/stalled.zip", stalled);
        service_.startAndWaitListening();
    }

    void TearDown() override {
        for (int fd : clients_) close(fd);
        if (service_.running()) {
            service_.sendSignal(SIGTERM);
            service_.waitExit();
        }
    }

    // Connects and sends a download of `url`; the connection stays open.
    int ask(const std::string& url) {
        int fd = testsupport::connectLoopback(kCommandPort);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(testsupport::sendText(fd, downloadRequest(url)));
        clients_.push_back(fd);
        return fd;
    }

    // Starts the stalled transfer and waits until the worker is inside it.
    int holdWorker() {
        int fd = ask(http_.url("/stalled.zip"));
        EXPECT_TRUE(waitUntil(10000, [&] { return !http_.requestLines().empty(); }));
        return fd;
    }

    bool fetched(const std::string& path) const {
        for (const std::string& line : http_.requestLines()) {
            if (line.find(" " + path + " ") != std::string::npos) return true;
        }
        return false;
    }

    testsupport::ServiceProcess service_;
    testsupport::HttpServer http_;
    std::string downloads_;
    std::string models_;
    std::vector<int> clients_;
};

TEST_F(DownloadQueueService, SixteenWaitTheNextIsRefusedAtOnceAndALeftClientsUrlIsNeverFetched) {
    holdWorker();
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        int fd = ask(http_.url("/w" + std::to_string(i) + ".zip"));
        EXPECT_EQ(testsupport::readUntilClose(fd, 300), kWaiting) << "download " << i;
        waiting.push_back(fd);
    }
    auto asked = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(testsupport::readUntilClose(ask(http_.url("/over.zip")), 5000, &closed), kQueueFull);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(testsupport::request("get_engine_version\r\n\r\n"), "0.0.0\r\n\r\n");

    // Half the waiting clients leave; the stop then tells the others.
    for (int i = 0; i < 16; i += 2) shutdown(waiting[i], SHUT_RDWR);
    service_.sendSignal(SIGTERM);
    EXPECT_EQ(service_.waitExit(15000), 0);
    for (int i = 1; i < 16; i += 2) {
        EXPECT_EQ(testsupport::readUntilClose(waiting[i], 1000), kNeverStarted) << "download " << i;
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_FALSE(fetched("/w" + std::to_string(i) + ".zip")) << "download " << i;
    }
    EXPECT_FALSE(fetched("/over.zip"));
}

TEST_F(DownloadQueueService, WaitingDownloadsWhoseClientsLeftAreDroppedBeforeTheirTurn) {
    // A transfer of about two seconds holds the worker this time.
    testsupport::HttpRoute slow;
    slow.body = std::string(20, 'x');
    slow.chunkSize = 1;
    slow.chunkDelayMs = 100;
    http_.route("/slow.zip", slow);
    int first = ask(http_.url("/slow.zip"));
    ASSERT_TRUE(waitUntil(10000, [&] { return fetched("/slow.zip"); }));
    int left = ask(http_.url("/left.zip"));
    int stays = ask(http_.url("/stays.zip"));
    EXPECT_EQ(testsupport::readUntilClose(left, 300), kWaiting);
    shutdown(left, SHUT_RDWR);

    EXPECT_NE(testsupport::readUntilClose(first, 10000).find("ERROR 0.0"), std::string::npos);
    std::string reply = testsupport::readUntilClose(stays, 10000);
    EXPECT_EQ(reply.rfind(kWaiting, 0), 0u) << reply;
    EXPECT_NE(lastLine(reply).find("ERROR 2.7"), std::string::npos) << reply;  // a 404
    EXPECT_TRUE(fetched("/stays.zip"));
    EXPECT_FALSE(fetched("/left.zip")) << "a download nobody waits for was fetched";
    EXPECT_TRUE(service_.waitForOutput(": not started: its client closed the connection\n"))
        << service_.output();
}

TEST_F(DownloadQueueService, AStopEndsTheTransferAndTheWaitingWithTheirLinesAndLeavesNothing) {
    testsupport::HttpRoute slow;
    slow.body = std::string(400 * 1024, 'p');
    slow.chunkSize = 4096;
    slow.chunkDelayMs = 100;
    http_.route("/slow.zip", slow);
    int running = ask(http_.url("/slow.zip"));
    ASSERT_TRUE(waitUntil(10000, [&] { return !testsupport::namesIn(downloads_).empty(); }))
        << "the transfer never wrote its package";
    int waiting = ask(http_.url("/next.zip"));
    EXPECT_EQ(testsupport::readUntilClose(waiting, 300), kWaiting);

    service_.sendSignal(SIGTERM);
    bool closed = false;
    std::string reply = testsupport::readUntilClose(running, 10000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(lastLine(reply), "ERROR 2.7 curl_easy_perform returned 42\r\n") << reply;
    EXPECT_EQ(testsupport::readUntilClose(waiting, 10000), kNeverStarted);
    EXPECT_EQ(service_.waitExit(15000), 0);

    const std::string journal = service_.output();
    EXPECT_NE(journal.find("download " + http_.url("/slow.zip") +
                           ": ERROR 2.7 curl_easy_perform returned 42"),
              std::string::npos)
        << journal;
    EXPECT_NE(journal.find("download " + http_.url("/next.zip") + ": ERROR 2.9"), std::string::npos)
        << journal;
    EXPECT_FALSE(fetched("/next.zip"));
    EXPECT_EQ(testsupport::namesIn(downloads_), std::set<std::string>{});
    EXPECT_EQ(testsupport::namesIn(models_), std::set<std::string>{});
}

TEST_F(DownloadQueueService, FiveThousandDistinctRefusedDownloadsWriteAtMostHalfAMebibyte) {
    holdWorker();
    for (int i = 0; i < 16; ++i) ask(http_.url("/w" + std::to_string(i) + ".zip"));
    const size_t before = service_.output().size();
    const std::string padding(1000, 'u');
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&, t] {
            for (int i = t; i < 5000; i += 4) {
                testsupport::request(
                    downloadRequest(http_.url("/" + std::to_string(i) + padding + ".zip")), 10000);
            }
        });
    }
    for (std::thread& client : clients) client.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string journal = service_.output().substr(before);
    EXPECT_LE(journal.size(), 512u * 1024);
    EXPECT_NE(journal.find("lines over the journal's budget"), std::string::npos)
        << journal.substr(0, 2000);
    EXPECT_EQ(testsupport::request("get_engine_version\r\n\r\n"), "0.0.0\r\n\r\n");
}

}  // namespace
