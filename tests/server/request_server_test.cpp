// The generic request server in-process on an ephemeral port: peer filter,
// requests in pieces, buffer growth across connections, the two limits and
// clients that cannot hold the others up.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
// A request that starts with "sleep" is a command that takes 1.5 s.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::vector<int> handlerCounts;
    std::vector<size_t> capacities;  // before each receive
    int requestsHandled = 0;
};

bool recordingHandler(void* userData, const char* bytes, int count, SocketOwner& connection) {
    auto* recorder = static_cast<Recorder*>(userData);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->handlerCounts.push_back(count);
    if (count < 4 || std::string(bytes + count - 4, 4) != "\r\n\r\n") {
        return false;
    }
    ++recorder->requestsHandled;
    if (std::string(bytes, std::min(count, 5)) == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    if (std::string(bytes, std::min(count, 5)) == "flood") {
        // A reply far larger than the socket buffers hold.
        std::string flood(16 * 1024 * 1024, 'f');
        sendAll(connection.get(), flood.data(), static_cast<int>(flood.size()), 0);
    }
    std::string reply = "got " + std::to_string(count);
    sendBytes(connection.get(), reply.data(), reply.size(), 0);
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

TEST_F(RequestServer, ClosesAnIncompleteRequestUnansweredAtItsDeadline) {
    RequestServerSettings settings;
    settings.requestDeadlineMs = 200;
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

// True when the peer has closed `fd` (it reads nothing more), false when
// the connection is still open after `timeoutMs`.
bool closedWithin(int fd, int timeoutMs) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

TEST_F(RequestServer, TheDeadlineHoldsForTheWholeRequestHoweverSlowlyItArrives) {
    RequestServerSettings settings;
    settings.requestDeadlineMs = 600;
    startServer(settings);
    int fd = testsupport::connectLoopback(recorder_.port);
    ASSERT_GE(fd, 0);
    // One byte every 100 ms: never idle for long, but 3 s in all.
    const std::string request = std::string(26, 'a') + "\r\n\r\n";
    size_t sent = 0;
    bool closed = false;
    while (sent < request.size() && !closed) {
        if (!testsupport::sendText(fd, request.substr(sent, 1))) break;
        ++sent;
        closed = closedWithin(fd, 100);
    }
    EXPECT_LT(sent, request.size()) << "the trickle was read to its end";
    close(fd);
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ(recorder_.requestsHandled, 0);
}

TEST_F(RequestServer, SilentAndSlowClientsDelayNobodyElse) {
    RequestServerSettings settings;
    settings.requestDeadlineMs = 8000;
    startServer(settings);
    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(testsupport::connectLoopback(recorder_.port));
        ASSERT_GE(silent.back(), 0);
    }
    int slow = testsupport::connectLoopback(recorder_.port);
    ASSERT_GE(slow, 0);
    testsupport::sendText(slow, "sl");  // and nothing more for now

    // Served at once, not after the others' deadlines (8 s) one by one.
    EXPECT_EQ(exchange({"x\r\n\r\n"}, 4000), "got 5");
    for (int fd : silent) {
        EXPECT_FALSE(closedWithin(fd, 0)) << "a silent client was closed before its deadline";
    }
    // The slow one still completes its request in its own time.
    testsupport::sendText(slow, "ow\r\n\r\n");
    EXPECT_EQ(testsupport::readUntilClose(slow, 4000), "got 8");
    close(slow);
    for (int fd : silent) close(fd);
}

TEST_F(RequestServer, TheDeadlineStandsStillWhileAnotherRequestIsHandled) {
    RequestServerSettings settings;
    settings.requestDeadlineMs = 800;
    startServer(settings);
    int waiting = testsupport::connectLoopback(recorder_.port);
    ASSERT_GE(waiting, 0);
    testsupport::sendText(waiting, "y");
    // A command of 1.5 s runs while `waiting` is incomplete...
    EXPECT_EQ(exchange({"sleep\r\n\r\n"}), "got 9");
    // ...and `waiting` has the rest of its time once it is over.
    testsupport::sendText(waiting, "\r\n\r\n");
    EXPECT_EQ(testsupport::readUntilClose(waiting, 4000), "got 5");
    close(waiting);
}

// The test's users are the peers' loopback addresses: 127.0.0.2 and
// 127.0.0.3 stand for two users of one machine.
std::string userByAddress(SocketHandle connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(static_cast<int>(connection), reinterpret_cast<sockaddr*>(&peer), &length);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

TEST_F(RequestServer, AtTheCapTheUserWhoHoldsMostLosesTheirOldestAndOnlyPastItsGrace) {
    RequestServerSettings settings;
    settings.maxPendingRequests = 6;
    settings.peerUser = userByAddress;
    startServer(settings);
    // The oldest connection is another user's: it is kept.
    int other = testsupport::connectLoopback(recorder_.port, "127.0.0.3");
    ASSERT_GE(other, 0);
    std::vector<int> holders;
    for (int i = 0; i < 5; ++i) {
        holders.push_back(testsupport::connectLoopback(recorder_.port, "127.0.0.2"));
        ASSERT_GE(holders.back(), 0);
    }
    // At the cap, within the grace: a new connection waits, and nobody is
    // closed for it before the oldest holder has waited 100 ms.
    auto asked = std::chrono::steady_clock::now();
    int fd = testsupport::connectLoopback(recorder_.port, "127.0.0.4");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(closedWithin(holders[0], 3000)) << "no holder made room";
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(90));
    testsupport::sendText(fd, "x\r\n\r\n");
    EXPECT_EQ(testsupport::readUntilClose(fd, 3000), "got 5");
    close(fd);
    EXPECT_FALSE(closedWithin(other, 0)) << "the other user's connection was closed";
    for (size_t i = 1; i < holders.size(); ++i) {
        EXPECT_FALSE(closedWithin(holders[i], 0)) << "holder " << i << " was closed too";
    }
    // The other user, sending long after connecting, is served.
    testsupport::sendText(other, "late\r\n\r\n");
    EXPECT_EQ(testsupport::readUntilClose(other, 3000), "got 8");
    close(other);
    for (int holder : holders) close(holder);
}

TEST_F(RequestServer, ARequestThatMustGrowWaitsWhileTheGrownBuffersAreTaken) {
    RequestServerSettings settings;
    settings.maxGrownRequests = 1;
    startServer(settings);
    const std::string head(600, 'h');
    int first = testsupport::connectLoopback(recorder_.port);
    ASSERT_GE(first, 0);
    testsupport::sendText(first, head);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int second = testsupport::connectLoopback(recorder_.port);
    ASSERT_GE(second, 0);
    testsupport::sendText(second, head + "\r\n\r\n");
    // Its first 512 bytes are read; the rest waits for the one grown buffer.
    EXPECT_EQ(testsupport::readUntilClose(second, 300), "");
    EXPECT_EQ(exchange({"small\r\n\r\n"}), "got 9") << "a request that fits was held up";
    testsupport::sendText(first, "\r\n\r\n");
    EXPECT_EQ(testsupport::readUntilClose(first, 3000), "got 604");
    EXPECT_EQ(testsupport::readUntilClose(second, 3000), "got 604");
    close(first);
    close(second);
}

TEST_F(RequestServer, AReplyThatMakesNoProgressEndsItsConnection) {
    RequestServerSettings settings;
    settings.replyStallMs = 300;
    startServer(settings);
    int greedy = testsupport::connectLoopback(recorder_.port);
    ASSERT_GE(greedy, 0);
    testsupport::sendText(greedy, "flood\r\n\r\n");
    // Never read: the server's send stalls, gives up and the server goes on.
    EXPECT_EQ(exchange({"x\r\n\r\n"}, 10000), "got 5");
    std::string got = testsupport::readUntilClose(greedy, 10000);
    EXPECT_LT(got.size(), 16u * 1024 * 1024) << "the whole reply went out after all";
    close(greedy);
}

}  // namespace
