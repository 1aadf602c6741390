// The download queue on its own: a runner of the test's stands in for the
// transfer and holds the worker as long as the test likes, and each client
// is the far end of a real socket pair.

#include "server/download_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/tcp_client.h"

namespace {

// Records the urls run, in order; the one named "hold" runs until let go,
// and every download ends with the line "ran <url>".
struct Runner {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> ran;
    bool holding = false;
    bool letGo = false;
    bool stopped = false;
};

std::string runHeld(void* userData, const CommandContext*, const DownloadParameters& parameters,
                    SocketHandle connection) {
    auto* runner = static_cast<Runner*>(userData);
    std::unique_lock<std::mutex> lock(runner->mutex);
    runner->ran.push_back(parameters.url);
    if (parameters.url == "hold") {
        runner->holding = true;
        runner->changed.notify_all();
        runner->changed.wait(lock, [&] { return runner->letGo; });
    }
    std::string line = "ran " + parameters.url + "\r\n";
    sendAll(connection, line.data(), static_cast<int>(line.size()), 0);
    return "";
}

// Fails the first start, as a process at its thread limit does.
std::atomic<int> startsTried{0};
bool failFirstStart(ThreadFunction run, void* userData, int* error) {
    if (startsTried++ == 0) {
        *error = 11;
        return false;
    }
    return startThread(run, userData, error);
}

class DownloadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.run = runHeld;
        settings_.userData = &runner_;
        settings_.stopRequested = [] { return false; };
    }

    void TearDown() override {
        letGo();
        for (int fd : clients_) close(fd);
    }

    DownloadQueue* queue() {
        if (queue_ == nullptr) queue_ = createDownloadQueue(settings_);
        return queue_;
    }

    // Queues a download of `url` and returns the client's end.
    int ask(const std::string& url, size_t padding = 0) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        SocketOwner connection(static_cast<SocketHandle>(pair[1]));
        DownloadParameters parameters{url, "zip", std::string(40, '0') + std::string(padding, 'p'),
                                      std::nullopt};
        queueDownloadOn(queue(), nullptr, std::move(parameters), connection);
        EXPECT_FALSE(connection.valid()) << "the queue did not take the connection";
        clients_.push_back(pair[0]);
        return pair[0];
    }

    void waitHolding() {
        std::unique_lock<std::mutex> lock(runner_.mutex);
        ASSERT_TRUE(runner_.changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return runner_.holding; }));
    }

    void letGo() {
        std::lock_guard<std::mutex> lock(runner_.mutex);
        runner_.letGo = true;
        runner_.changed.notify_all();
    }

    std::vector<std::string> ran() {
        std::lock_guard<std::mutex> lock(runner_.mutex);
        return runner_.ran;
    }

    static std::string reply(int fd) { return testsupport::readUntilClose(fd, 5000); }

    Runner runner_;
    DownloadQueueSettings settings_;
    DownloadQueue* queue_ = nullptr;  // never freed, as the service's own
    std::vector<int> clients_;
};

const std::string kWaiting = "DOWNLOAD: 0.000000\r\n";
const std::string kFull =
    "ERROR 2.8: Download refused: 3 downloads or 1 MiB of their parameters already wait\r\n";

TEST_F(DownloadQueueTest, RunsInTheOrderAskedAndRefusesAtOnceBeyondTheCountOrTheBytes) {
    settings_.maxWaiting = 3;
    settings_.maxWaitingBytes = 1024 * 1024;
    int held = ask("hold");
    waitHolding();
    int a = ask("a");
    // Over the bytes alone: two waiting, but this one's parameters would
    // pass the bound. It is refused, and a smaller one still waits.
    int big = ask("big", 1024 * 1024);
    int b = ask("b", 1000);
    int c = ask("c");
    // The count: three wait.
    int refused = ask("d");
    EXPECT_EQ(reply(big), kFull);
    EXPECT_EQ(reply(refused), kFull);
    letGo();
    EXPECT_EQ(reply(held), "ran hold\r\n");
    EXPECT_EQ(reply(a), kWaiting + "ran a\r\n");
    EXPECT_EQ(reply(b), kWaiting + "ran b\r\n");
    EXPECT_EQ(reply(c), kWaiting + "ran c\r\n");
    EXPECT_EQ(ran(), (std::vector<std::string>{"hold", "a", "b", "c"}));
    // Their places are free again.
    EXPECT_EQ(reply(ask("e")), "ran e\r\n");
}

TEST_F(DownloadQueueTest, AWaitingDownloadWhoseClientLeftIsNeverRun) {
    int held = ask("hold");
    waitHolding();
    int gone = ask("gone");
    int kept = ask("kept");
    EXPECT_EQ(testsupport::readUntilClose(gone, 200), kWaiting);
    shutdown(gone, SHUT_RDWR);
    letGo();
    EXPECT_EQ(reply(held), "ran hold\r\n");
    EXPECT_EQ(reply(kept), kWaiting + "ran kept\r\n");
    EXPECT_EQ(ran(), (std::vector<std::string>{"hold", "kept"}));
}

TEST_F(DownloadQueueTest, AStopEndsTheWaitingAtOnceAndWaitsForTheRunningOne) {
    int held = ask("hold");
    waitHolding();
    int first = ask("first");
    int second = ask("second");
    const std::string never = "ERROR 2.9: Download never started: the service is stopping\r\n";

    // Held past the stop's bound: false, and the waiting are told at once.
    EXPECT_FALSE(endDownloadsForStop(queue(), 300));
    EXPECT_EQ(reply(first), kWaiting + never);
    EXPECT_EQ(reply(second), kWaiting + never);
    EXPECT_EQ(reply(ask("late")), never);

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        letGo();
    });
    EXPECT_TRUE(endDownloadsForStop(queue(), 5000));
    release.join();
    EXPECT_EQ(reply(held), "ran hold\r\n") << "the running download lost its line";
    EXPECT_EQ(ran(), (std::vector<std::string>{"hold"}));
}

TEST_F(DownloadQueueTest, AWorkerThatCannotStartFailsThatDownloadAndTheNextOneTriesAgain) {
    settings_.startWorker = failFirstStart;
    EXPECT_EQ(reply(ask("x")), "ERROR 2.10: Couldn't start the download thread (error 11)\r\n");
    EXPECT_TRUE(ran().empty());
    letGo();
    EXPECT_EQ(reply(ask("y")), "ran y\r\n");
    EXPECT_EQ(ran(), (std::vector<std::string>{"y"}));
}

}  // namespace
