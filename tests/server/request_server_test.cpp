// The generic request server in-process on an ephemeral port: peer filter,
// requests in pieces, buffer growth across connections and the two limits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/command_server.h"
#include "server/request_server.h"
#include "support/tcp_client.h"

namespace {

// Replies "got N" once the bytes end in an empty line; records what it saw.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::vector<int> handlerCounts;
    std::vector<size_t> capacities;  // before each receive
    int requestsHandled = 0;
};

bool recordingHandler(void* userData, const char* bytes, int count, SocketHandle connection) {
    auto* recorder = static_cast<Recorder*>(userData);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->handlerCounts.push_back(count);
    if (count < 4 || std::string(bytes + count - 4, 4) != "\r\n\r\n") {
        return false;
    }
    ++recorder->requestsHandled;
    std::string reply = "got " + std::to_string(count);
    sendBytes(connection, reply.data(), reply.size(), 0);
    return true;
}

class RequestServer : public ::testing::Test {
protected:
    void startServer(RequestServerSettings settings, AcceptFilter filter = acceptAll) {
        settings.onListening = [](void* userData, uint16_t port) {
            auto* recorder = static_cast<Recorder*>(userData);
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->port = port;
            recorder->changed.notify_all();
        };
        settings.onReceive = [](void* userData, size_t capacity, size_t) {
            auto* recorder = static_cast<Recorder*>(userData);
            std::lock_guard<std::mutex> lock(recorder->mutex);
            recorder->capacities.push_back(capacity);
        };
        settings.shouldStop = [](void* userData) {
            return static_cast<Recorder*>(userData)->stop.load();
        };
        server_ = std::thread([this, settings, filter] {
            result_ = runRequestServerWith(settings, loopbackAddress(), 0, filter, recordingHandler,
                                           &recorder_);
        });
        std::unique_lock<std::mutex> lock(recorder_.mutex);
        recorder_.changed.wait(lock, [&] { return recorder_.port != 0; });
    }

    void TearDown() override {
        if (server_.joinable()) {
            recorder_.stop = true;
            int fd = testsupport::connectLoopback(recorder_.port);
            if (fd >= 0) {
                close(fd);
            }
            server_.join();
            EXPECT_EQ(result_, 0);
        }
    }

    static bool acceptAll(void*, const PeerAddress&) { return true; }

    std::string exchange(const std::vector<std::string>& pieces, int timeoutMs = 5000) {
        int fd = testsupport::connectLoopback(recorder_.port);
        EXPECT_GE(fd, 0);
        for (const auto& piece : pieces) {
            testsupport::sendText(fd, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        std::string reply = testsupport::readUntilClose(fd, timeoutMs);
        close(fd);
        return reply;
    }

    Recorder recorder_;
    std::thread server_;
    int result_ = -1;
};

TEST_F(RequestServer, HandsOverEveryPieceUntilTheRequestIsComplete) {
    startServer({});
    EXPECT_EQ(exchange({"boun", "ce\r\n", "\r\n"}), "got 10");
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ(recorder_.handlerCounts, (std::vector<int>{4, 8, 10}));
}

TEST_F(RequestServer, ClosesARefusedPeerWithoutReadingOrReplying) {
    startServer({}, isLoopbackPeer);
    int fd = testsupport::connectLoopback(recorder_.port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    testsupport::sendText(fd, "bounce\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(testsupport::readUntilClose(fd, 5000, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_EQ(exchange({"bounce\r\n\r\n"}), "got 10");  // 127.0.0.1 is served
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ(recorder_.requestsHandled, 1);
}

TEST_F(RequestServer, GrowsTheBufferByDoublingAndKeepsItForTheNextConnection) {
    startServer({});
    std::string large(5000, 'a');
    // Sent slowly in small pieces, so the buffer grows step by step.
    std::vector<std::string> pieces;
    for (size_t i = 0; i < large.size(); i += 250) {
        pieces.push_back(large.substr(i, 250));
    }
    pieces.push_back("\r\n\r\n");
    EXPECT_EQ(exchange(pieces), "got 5004");
    size_t grown;
    {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        ASSERT_FALSE(recorder_.capacities.empty());
        EXPECT_EQ(recorder_.capacities.front(), 512u);
        for (size_t i = 1; i < recorder_.capacities.size(); ++i) {
            size_t before = recorder_.capacities[i - 1], now = recorder_.capacities[i];
            EXPECT_TRUE(now == before || now == 2 * before) << before << " -> " << now;
        }
        grown = recorder_.capacities.back();
        EXPECT_GE(grown, 8192u);
        recorder_.capacities.clear();
        recorder_.handlerCounts.clear();
    }
    EXPECT_EQ(exchange({"x\r\n\r\n"}), "got 5");
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ(recorder_.capacities.front(), grown);
    EXPECT_EQ(recorder_.handlerCounts, (std::vector<int>{5}));  // the held count starts at 0
}

TEST_F(RequestServer, ClosesAnIdleIncompleteRequestUnanswered) {
    RequestServerSettings settings;
    settings.idleTimeoutMs = 200;
    startServer(settings);
    int fd = testsupport::connectLoopback(recorder_.port);
    testsupport::sendText(fd, "bounce\r\n");
    bool closed = false;
    EXPECT_EQ(testsupport::readUntilClose(fd, 5000, &closed), "");
    EXPECT_TRUE(closed) << "an idle connection must be closed by the server";
    close(fd);
    EXPECT_EQ(exchange({"x\r\n\r\n"}), "got 5");  // the server goes on
}

TEST_F(RequestServer, ClosesARequestThatOutgrowsTheLimitAndNeverGrowsPastIt) {
    RequestServerSettings settings;
    settings.maxRequestBytes = 4096;
    startServer(settings);
    int fd = testsupport::connectLoopback(recorder_.port);
    std::string flood(20000, 'z');
    testsupport::sendText(fd, flood);
    bool closed = false;
    EXPECT_EQ(testsupport::readUntilClose(fd, 5000, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    for (size_t capacity : recorder_.capacities) {
        EXPECT_LE(capacity, 4096u);
    }
    EXPECT_EQ(recorder_.requestsHandled, 0);
}

}  // namespace
