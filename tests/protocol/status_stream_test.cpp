#include "protocol/status_stream.h"
#include "platform/clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

// Both ends of a connected stream socket pair; the reader collects what the
// stream sends until the writing end closes.
class SocketPair {
public:
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
    ~SocketPair() {
        closeWriter();
        closeReader();
        if (reader_.joinable()) reader_.join();
    }

    int writer() const { return fds_[0]; }

    void startReading() {
        reader_ = std::thread([this] {
            char chunk[65536];
            ssize_t n;
            while ((n = read(fds_[1], chunk, sizeof(chunk))) > 0)
                received_.append(chunk, static_cast<size_t>(n));
        });
    }
    // Everything the peer received once the writing end is closed.
    std::string finish() {
        closeWriter();
        if (reader_.joinable()) reader_.join();
        return received_;
    }
    void closeWriter() {
        if (fds_[0] >= 0) close(fds_[0]);
        fds_[0] = -1;
    }
    void closeReader() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string received_;
};

std::string contents(const StatusStream& stream) {
    return std::string(stream.buffer.data(), static_cast<size_t>(stream.used));
}

void expectInvariants(const StatusStream& stream) {
    EXPECT_LE(0, stream.sent);
    EXPECT_LE(stream.sent, stream.used);
    EXPECT_LT(stream.used, stream.capacity);
    EXPECT_EQ(stream.buffer.size(), static_cast<size_t>(stream.capacity));
}

void setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

TEST(StatusStreamTest, CapacityDoublesFrom512UntilASpareByteRemains) {
    struct Case {
        std::vector<size_t> messages;
        int32_t capacity;
    };
    const Case cases[] = {
        {{511}, 512},       {{512}, 1024},      {{1023}, 1024},
        {{1024}, 2048},     {{300, 300}, 1024}, {{256, 255}, 512},
        {{256, 256}, 1024}, {{100000}, 131072}, {{0}, 512},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        pair.startReading();
        StatusStream stream;
        initStatusStream(&stream, pair.writer());
        ASSERT_EQ(stream.capacity, kInitialStatusCapacity);
        std::string expected;
        for (size_t length : c.messages) {
            std::string message(length, 'm');
            emitStatus(&stream, "%s", message.c_str());
            expected += message;
            expectInvariants(stream);
        }
        EXPECT_EQ(stream.capacity, c.capacity)
            << "after messages totalling " << expected.size() << " bytes";
        EXPECT_EQ(stream.sent, stream.used);
        EXPECT_EQ(contents(stream), expected);
        EXPECT_EQ(pair.finish(), expected);
    }
}

TEST(StatusStreamTest, LinesOfAnyLengthAreFormattedAndSentWhole) {
    SocketPair pair;
    pair.startReading();
    StatusStream stream;
    initStatusStream(&stream, pair.writer());

    std::string longText(300, 'c');
    std::string hugeText(100000, 'h');
    hugeText[0] = '<';
    hugeText.back() = '>';
    emitStatus(&stream, "DOWNLOAD: %f\r\n", 0.25);
    emitStatus(&stream, "ERROR 0.1: Unrecognized compression type %s\r\n", longText.c_str());
    EXPECT_EQ(emitStatus(&stream, "ERROR 1.1: zip_open failed: %d\r\n", 19), 32);
    emitStatus(&stream, "ERROR 0.0: SHA-1 hashes don't match (expected %s; got %s)\r\n",
               hugeText.c_str(), "");
    emitStatus(&stream, "COMPLETE\r\n");
    expectInvariants(stream);

    std::string expected =
        "DOWNLOAD: 0.250000\r\n"
        "ERROR 0.1: Unrecognized compression type " +
        longText +
        "\r\n"
        "ERROR 1.1: zip_open failed: 19\r\n"
        "ERROR 0.0: SHA-1 hashes don't match (expected " +
        hugeText +
        "; got )\r\n"
        "COMPLETE\r\n";
    EXPECT_EQ(contents(stream), expected);
    std::string received = pair.finish();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the peer received other bytes than were formatted";
}

TEST(StatusStreamTest, BytesASendDoesNotTakeGoOutWithTheNextLine) {
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.writer(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setNonBlocking(pair.writer(), true);
    StatusStream stream;
    initStatusStream(&stream, pair.writer());

    // Nobody reads yet: the socket takes only part of a large message, then nothing.
    std::string big(100000, 'b');
    int first = emitStatus(&stream, "ERROR 1.3: fopen(%s) failed\r\n", big.c_str());
    int32_t total = static_cast<int32_t>(big.size() + 27);
    ASSERT_EQ(stream.used, total);
    EXPECT_LT(first, total)
        << "the socket took the whole message; the pair buffers more than expected";
    EXPECT_EQ(stream.sent, first > 0 ? first : 0);
    int32_t sentBefore = stream.sent;
    int second = emitStatus(&stream, "DOWNLOAD: %f\r\n", 0.5);
    EXPECT_LE(second, 0) << "a full socket accepted " << second << " bytes";
    EXPECT_EQ(stream.sent, sentBefore);
    EXPECT_EQ(stream.used, total + 20);
    expectInvariants(stream);

    // Once the peer reads, the next line's single send carries everything left.
    setNonBlocking(pair.writer(), false);
    pair.startReading();
    int third = emitStatus(&stream, "COMPLETE\r\n");
    EXPECT_EQ(third, total + 20 + 10 - sentBefore);
    EXPECT_EQ(stream.sent, stream.used);
    EXPECT_EQ(pair.finish(),
              "ERROR 1.3: fopen(" + big + ") failed\r\nDOWNLOAD: 0.500000\r\nCOMPLETE\r\n");
}

TEST(StatusStreamTest, APeerThatHasGoneAwayNeitherKillsTheProcessNorLosesLines) {
    // The default disposition would end the process on a send without MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_DFL);
    SocketPair pair;
    pair.closeReader();
    StatusStream stream;
    initStatusStream(&stream, pair.writer());

    EXPECT_LE(emitStatus(&stream, "DOWNLOAD: %f\r\n", 1.0), 0);
    EXPECT_LE(emitStatus(&stream, "COMPLETE\r\n"), 0);
    EXPECT_EQ(stream.sent, 0);
    EXPECT_EQ(contents(stream), "DOWNLOAD: 1.000000\r\nCOMPLETE\r\n");
    expectInvariants(stream);
}

TEST(MonotonicClock, ReadsTheMonotonicClockInSecondsAndMilliseconds) {
    double before =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    double now = monotonicSeconds();
    int64_t nowMs = monotonicMilliseconds();
    double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, before - 0.001);
    EXPECT_LE(now, after + 0.001);
    EXPECT_NEAR(static_cast<double>(nowMs) / 1000.0, now, 0.05) << "one clock, two units";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double later = monotonicSeconds();
    EXPECT_GE(later - now, 0.19);
    EXPECT_LT(later - now, 5.0);
    EXPECT_GE(monotonicMilliseconds() - nowMs, 190);
}

// The progress state lives for the whole process and is never reset, so the
// whole story runs in one test, and no other test of this program reports
// progress. Calls without a pause run well within half a second of each other.
TEST(ReportProgressTest, ThrottlesLinesAndCarriesItsStateIntoTheNextDownload) {
    SocketPair pair;
    pair.startReading();
    StatusStream stream;
    initStatusStream(&stream, pair.writer());
    statusSink = emitStatus;
    statusTarget = &stream;

    struct Step {
        int pauseMs;
        double dltotal;
        double dlnow;
        const char* line;  // nullptr: no line
    };
    const Step steps[] = {
        // First download of the process: nothing until the first byte.
        {0, 0, 0, nullptr},
        {0, 1000, 0, nullptr},
        {0, 1000, 250, "DOWNLOAD: 0.250000\r\n"},   // no line yet in the process
        {0, 1000, 500, nullptr},                    // within half a second
        {0, 1000, 1000, "DOWNLOAD: 1.000000\r\n"},  // the whole package, at once
        {0, 1000, 1000, nullptr},                   // same count as the last line
        // Second download: 0 bytes of 0 differs from the last line's count
        // and equals the (unknown) total, so a line goes out before any byte.
        {0, 0, 0, "DOWNLOAD: 0.000000\r\n"},
        {0, 0, 0, nullptr},
        {0, 0, 100, nullptr},
        {600, 0, 200, "DOWNLOAD: 0.000000\r\n"},  // half a second later, size withheld
        {0, 0, 300, nullptr},
        {0, 800, 300, nullptr},
        {600, 800, 200, nullptr},  // the last line's count, not the last call's
        {0, 800, 400, "DOWNLOAD: 0.500000\r\n"},
        {0, 800, 800, "DOWNLOAD: 1.000000\r\n"},  // completion within half a second
    };
    std::string expected;
    int index = 0;
    for (const Step& step : steps) {
        if (step.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.pauseMs));
        EXPECT_EQ(reportProgress(nullptr, step.dltotal, step.dlnow, 0, 0), 0);
        if (step.line != nullptr) expected += step.line;
        EXPECT_EQ(contents(stream), expected)
            << "after step " << index << " (" << step.dlnow << " of " << step.dltotal << ")";
        ++index;
    }
    statusTarget = nullptr;
    EXPECT_EQ(pair.finish(), expected);
}

}  // namespace
