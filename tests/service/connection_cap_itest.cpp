// The real service at the edge of what it holds: reconnecting holders of
// one user beside a slow client of another (run as the user nobody in a
// child of the test), a burst of clients that each send a moment after
// connecting, and a descriptor limit too low for the connections.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace {

using testsupport::waitUntil;

const std::string kVersionRequest = "get_engine_version\r\n\r\n";
const std::string kVersionReply = "0.0.0\r\n\r\n";
constexpr uid_t kNobody = 65534;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ConnectionCap : public ::testing::Test {
protected:
    void SetUp() override {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        service_.writeConfig("");
    }

    void TearDown() override {
        if (service_.running()) {
            service_.sendSignal(SIGTERM);
            service_.waitExit();
        }
    }

    testsupport::ServiceProcess service_;
};

// Holders that never send; each one the service closes connects again.
class Holders {
public:
    explicit Holders(int n) {
        for (int i = 0; i < n; ++i) fds_.push_back(testsupport::connectLoopback(kCommandPort));
        thread_ = std::thread([this] { run(); });
    }
    ~Holders() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    int reconnects() const { return reconnects_; }

private:
    void run() {
        std::vector<pollfd> watched(fds_.size());
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) watched[i] = {fds_[i], POLLIN, 0};
            if (poll(watched.data(), watched.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (watched[i].revents == 0) continue;
                close(fds_[i]);
                fds_[i] = testsupport::connectLoopback(kCommandPort);
                ++reconnects_;
            }
        }
    }

    std::vector<int> fds_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
};

// A client of the user nobody that sends its request `delayMs` after
// connecting, in a child process. True when it got the version's reply.
bool otherUserAnswered(int delayMs) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        int fd = testsupport::connectLoopback(kCommandPort);
        if (fd < 0) _exit(3);
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        if (!testsupport::sendText(fd, kVersionRequest)) _exit(4);
        _exit(testsupport::readUntilClose(fd, 20000) == kVersionReply ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "the client did not end by itself";
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HeldByOneUser : public ConnectionCap, public ::testing::WithParamInterface<int> {};

TEST_P(HeldByOneUser, AnotherUsersSlowClientIsAnswered) {
    service_.startAndWaitListening();
    if (HasFatalFailure()) return;
    Holders holders(GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(otherUserAnswered(500)) << "round " << round;
    }
    // Past the cap the holders were closed, and came back, all the while.
    if (GetParam() > 1024) {
        EXPECT_GT(holders.reconnects(), 0);
    }
}

// 64 holders, and more than the cap of 1,024 connections.
INSTANTIATE_TEST_SUITE_P(Holders, HeldByOneUser, ::testing::Values(64, 1500));

TEST_F(ConnectionCap, TwoThousandClientsThatEachSendWithinFiftyMillisecondsAreAllAnswered) {
    service_.startAndWaitListening();
    if (HasFatalFailure()) return;
    std::vector<int> clients;
    // In batches: each batch connects, and sends 30 ms later.
    for (int batch = 0; batch < 40; ++batch) {
        std::vector<int> fresh;
        for (int i = 0; i < 50; ++i) {
            int fd = testsupport::connectLoopback(kCommandPort);
            ASSERT_GE(fd, 0) << "client " << clients.size() + fresh.size();
            fresh.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int fd : fresh) testsupport::sendText(fd, kVersionRequest);
        clients.insert(clients.end(), fresh.begin(), fresh.end());
    }
    int answered = 0;
    for (int fd : clients) {
        answered += testsupport::readUntilClose(fd, 10000) == kVersionReply;
        close(fd);
    }
    EXPECT_EQ(answered, 2000);
}

TEST_F(ConnectionCap, TheSoftDescriptorLimitIsRaisedToTheHardOneAtStart) {
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    rlimit lowered = own;
    lowered.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &lowered);
    service_.startAndWaitListening();
    setrlimit(RLIMIT_NOFILE, &own);
    if (HasFatalFailure()) return;
    rlimit seen{};
    ASSERT_EQ(prlimit(service_.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
    EXPECT_EQ(seen.rlim_cur, own.rlim_max);
}

TEST_F(ConnectionCap, OutOfDescriptorsTheServiceBacksOffWithOneLineAndServesWhatItHolds) {
    service_.startAndWaitListening();
    if (HasFatalFailure()) return;
    // A limit of its own well below what the flood below needs.
    rlimit low{48, 48};
    ASSERT_EQ(prlimit(service_.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(testsupport::connectLoopback(kCommandPort));
        testsupport::sendText(held.back(), "get_engine");
    }
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) flood.push_back(testsupport::connectLoopback(kCommandPort));
    ASSERT_TRUE(service_.waitForOutput("ERROR 2.4: accept failed with error 24\n"))
        << service_.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(count(service_.output(), "ERROR 2.4"), 1u) << "every try was told";
    // The connections it has are served all the while.
    for (int fd : held) {
        testsupport::sendText(fd, "_version\r\n\r\n");
        EXPECT_EQ(testsupport::readUntilClose(fd, 5000), kVersionReply);
        close(fd);
    }
    // Once descriptors are free again, new clients are served.
    for (int fd : flood) close(fd);
    EXPECT_TRUE(waitUntil(
        10000, [] { return testsupport::request(kVersionRequest, 2000) == kVersionReply; }));
}

}  // namespace
