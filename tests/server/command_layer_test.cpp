// Framing, dispatch, parameters and replies of the command layer, driven
// in-process over a real socket pair.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/request_text.h"
#include "server/command_server.h"
#include "support/tcp_client.h"

namespace {

// What the fakes below have seen. It is global because they are plain functions that get no
// pointer to the fixture, so SetUp has to reset it or counts would carry over from test to test.
struct Calls {
    int bounces = 0;
    int engineVersions = 0;
    std::vector<std::string> modelCodes;
};
Calls calls;
// Kept in a global because fakeEngineVersion returns a pointer into it. That pointer holds only
// until the text is next changed.
std::string engineText = "1.2.3";

// Restarts at once on the caller's thread and then closes, as the
// supervisor's worker does once its restart has ended.
void fakeBounce(int, BounceDone done, void* doneData) {
    ++calls.bounces;
    // Called before fakeBounce returns, so the restart is already over when handleRequest comes
    // back and the tests need no waiting of their own.
    done(doneData);
}
const char* fakeEngineVersion(int) {
    ++calls.engineVersions;
    return engineText.c_str();
}
const char* fakeModelVersion(int, const char* code) {
    // Stored as a std::string, a copy, so the tests can look at it after the request's own memory
    // is gone.
    calls.modelCodes.emplace_back(code);
    return "4.5.6";
}

class CommandLayer : public ::testing::Test {
protected:
    void SetUp() override {
        calls = Calls{};
        engineText = "1.2.3";
        // End 0 plays the client and end 1 the server's accepted connection.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_), 0);
    }
    void TearDown() override {
        close(sockets_[0]);
        // False once handle() has given this end to a SocketOwner. Closing it again here could hit
        // an unrelated descriptor that has since got the same number.
        if (sockets_[1] >= 0) {
            close(sockets_[1]);
        }
    }

    // Runs handleRequest on `request` and returns (complete, reply bytes).
    std::pair<bool, std::string> handle(const std::string& request) {
        bool complete;
        {
            // The server's owner of the connection: closed when handled, or
            // taken by a command that finishes elsewhere.
            SocketOwner connection(static_cast<SocketHandle>(sockets_[1]));
            // Ownership has moved to `connection`, and -1 tells TearDown to leave this end alone.
            sockets_[1] = -1;
            complete = handleRequest(&context_, request.data(), static_cast<int>(request.size()),
                                     connection);
        }
        // The block above must have ended first: reading happens on this same thread, so an owner
        // still alive here would keep the connection open and the read would run to its 2000 ms
        // limit. Replies are short enough to sit in the socket buffer until they are read.
        return {complete, testsupport::readUntilClose(sockets_[0], 2000)};
    }

    CommandContext context_{"/downloads/",     "/models/",       fakeBounce,
                            fakeEngineVersion, fakeModelVersion, 0};
    int sockets_[2] = {-1, -1};
};

// `complete` is checked apart from `reply` because an empty reply has two meanings: more bytes are
// awaited, or the request was whole and gets no answer.
struct FramingCase {
    const char* name;
    std::string request;
    bool complete;
    std::string reply;
};

TEST_F(CommandLayer, FramesAndDispatchesByPrefixWord) {
    const std::vector<FramingCase> cases = {
        {"four bytes are never complete", "\r\n\r\n", false, ""},
        {"no empty line at the end", "bounce\r\n", false, ""},
        {"one byte and an empty line is complete, unanswered", "x\r\n\r\n", true, ""},
        {"bounce", "bounce\r\n\r\n", true, "bouncing\r\n\r\n"},
        {"bounce with more letters is still bounce", "bounces\r\n\r\n", true, "bouncing\r\n\r\n"},
        {"capitals are another word", "BOUNCE\r\n\r\n", true, ""},
        {"a leading blank is another word", " bounce\r\n\r\n", true, ""},
        {"engine version", "get_engine_version\r\n\r\n", true, "1.2.3\r\n\r\n"},
        {"model version without langCode", "get_model_version\r\n\r\n", true, "0.0.0\r\n\r\n"},
        {"model version with langCode", "get_model_version\r\nlangCode=ENG\r\n\r\n", true,
         "4.5.6\r\n\r\n"},
        {"only the first request counts", "get_engine_version\r\n\r\nbounce\r\n\r\n", true,
         "1.2.3\r\n\r\n"},
        {"download without parameters sends nothing", "download\r\n\r\n", true, ""},
    };
    for (const auto& c : cases) {
        // handle() gives the server's end away, so each case needs a new socket pair, and cleared
        // calls with it.
        SetUp();
        auto [complete, reply] = handle(c.request);
        EXPECT_EQ(complete, c.complete) << c.name;
        EXPECT_EQ(reply, c.reply) << c.name;
        TearDown();
    }
}

TEST_F(CommandLayer, BounceRepliesThenRestartsSlotZero) {
    auto [complete, reply] = handle("bounce\r\n\r\n");
    EXPECT_TRUE(complete);
    EXPECT_EQ(reply, "bouncing\r\n\r\n");
    EXPECT_EQ(calls.bounces, 1);
}

// The table above covers the "0.0.0" reply. This checks that it is given without the model version
// callback being asked.
TEST_F(CommandLayer, ModelVersionIsNotAskedWithoutLangCode) {
    handle("get_model_version\r\n\r\n");
    EXPECT_TRUE(calls.modelCodes.empty());
}

// "langCode=" counts as present, unlike a missing langCode, so the callback does run and gets "".
TEST_F(CommandLayer, EmptyLangCodeIsPassedOnAsEmpty) {
    handle("get_model_version\r\nlangCode=\r\n\r\n");
    ASSERT_EQ(calls.modelCodes.size(), 1u);
    EXPECT_EQ(calls.modelCodes[0], "");
}

// A reply is the text followed by "\r\n\r\n", so an empty text leaves just those four bytes.
TEST_F(CommandLayer, EmptyEngineVersionGivesOnlyTheEmptyLine) {
    engineText = "";
    EXPECT_EQ(handle("get_engine_version\r\n\r\n").second, "\r\n\r\n");
}

TEST_F(CommandLayer, RefusesEveryPeerButOneTwoSevenDotZeroDotZeroDotOne) {
    auto peer = [](uint32_t hostOrder) { return PeerAddress{2, htons(1234), htonl(hostOrder)}; };
    EXPECT_TRUE(isLoopbackPeer(nullptr, peer(0x7f000001)));
    EXPECT_FALSE(isLoopbackPeer(nullptr, peer(0x7f000002)));
    EXPECT_FALSE(isLoopbackPeer(nullptr, peer(0xc0a80001)));
    EXPECT_FALSE(isLoopbackPeer(nullptr, peer(0)));
}

TEST(SendAll, DeliversEveryByteAndStopsAtAGonePeer) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    std::string large(300000, 'x');
    std::string received;
    // The reader needs its own thread: 300000 bytes can be more than the socket buffers hold, and
    // sendAll would then wait for someone to drain them.
    std::thread reader([&] { received = testsupport::readUntilClose(sockets[0], 5000); });
    EXPECT_EQ(sendAll(sockets[1], large.data(), static_cast<int>(large.size()), 0), 300000);
    EXPECT_EQ(sendAll(sockets[1], large.data(), 0, 0), 0);
    // Closing the sending end is what lets the reader finish. `received` may be looked at only
    // after the join.
    close(sockets[1]);
    reader.join();
    EXPECT_EQ(received, large);
    close(sockets[0]);
}

TEST(SendAll, ReportsNothingSentToAGonePeerWithoutEndingTheProcess) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    // With the peer gone, a plain send would raise SIGPIPE, whose default action ends the process.
    // Reaching the next lines at all is part of the test.
    close(sockets[0]);
    EXPECT_EQ(sendAll(sockets[1], "abc", 3, 0), 0);
    close(sockets[1]);
}

}  // namespace
