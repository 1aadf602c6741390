// Winsock behind the socket seam: a listener, a client and an accepted
// connection on loopback, none of them inheritable.

#include <winsock2.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/socket.h"
#include "win32_test_support.h"

namespace {

// Runs the socket calls over real loopback connections, with client and server in one thread. That
// works because the system completes a connection into the listen queue before accept is called,
// so a test can connect first and accept afterwards. Each Loopback test gets its own listener_ on
// a port the system picks, kept in port_. inheritable reads a socket's handle flags and also
// answers false when that query fails.
bool inheritable(SocketHandle socket) {
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags) &&
           (flags & HANDLE_FLAG_INHERIT) != 0;
}

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        // Winsock must be started before the first socket call. Every test's SetUp asks again,
        // which is allowed: repeated calls give 0 as well.
        ASSERT_EQ(startSockets(), 0);
        listener_.reset(createStreamSocket());
        ASSERT_TRUE(listener_.valid()) << socketErrorText(socketLastError());
        EXPECT_TRUE(setReuseAddress(listener_.get()));
        // Port 0 lets the system choose a free port, so tests do not collide with programs already
        // running. The real number is known only after the bind, from boundPort.
        ASSERT_TRUE(bindSocket(listener_.get(), loopbackAddress(), 0));
        ASSERT_TRUE(listenSocket(listener_.get(), 5));
        port_ = boundPort(listener_.get());
        ASSERT_NE(port_, 0);
    }
    SocketOwner listener_;
    uint16_t port_ = 0;
};

TEST_F(Loopback, ConnectsAcceptsAndCarriesBytesBothWays) {
    int error = 0;
    SocketOwner client(connectStreamSocket(loopbackAddress(), port_, 5000, &error));
    ASSERT_TRUE(client.valid()) << error << ": " << socketErrorText(error);
    PeerAddress peer{};
    SocketOwner server(acceptConnection(listener_.get(), &peer));
    ASSERT_TRUE(server.valid()) << socketErrorText(socketLastError());
    EXPECT_EQ(peer.family, AF_INET);
    EXPECT_EQ(peer.address, loopbackAddress());

    // A wait of 0 only polls: 0 means nothing to read, and 1, as below, that there is.
    EXPECT_EQ(waitReadable(server.get(), 0), 0) << "nothing sent yet";
    const char request[] = "get_engine_version\r\n\r\n";
    int length = static_cast<int>(std::strlen(request));
    EXPECT_EQ(sendAll(client.get(), request, length, 0), length);
    ASSERT_EQ(waitReadable(server.get(), 5000), 1);
    char buffer[64];
    std::string received;
    // TCP keeps no message boundaries, so the 22 bytes may come in several pieces. The loop
    // gathers them until all have arrived; a close or an error ends the test instead of looping
    // on.
    while (received.size() < static_cast<size_t>(length)) {
        long n = receiveBytes(server.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, request);

    // The accepted socket blocks again, although the accept did not.
    EXPECT_EQ(sendBytes(server.get(), "1.0.0\r\n", 7, 0), 7);
    // Closing this end is what lets the loop below finish: the client reads the 7 bytes and then
    // gets 0. With the server still open, it would wait for more.
    server.reset();
    std::string reply;
    for (long n; (n = receiveBytes(client.get(), buffer, sizeof buffer)) > 0;) {
        reply.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(reply, "1.0.0\r\n") << "then the close";
}

TEST_F(Loopback, NoSocketIsInheritable) {
    int error = 0;
    SocketOwner client(connectStreamSocket(loopbackAddress(), port_, 5000, &error));
    ASSERT_TRUE(client.valid()) << error;
    // The peer's address may be declined with null.
    SocketOwner server(acceptConnection(listener_.get(), nullptr));
    ASSERT_TRUE(server.valid());
    EXPECT_FALSE(inheritable(listener_.get()));
    EXPECT_FALSE(inheritable(client.get()));
    EXPECT_FALSE(inheritable(server.get()));
    SocketOwner library(createLibrarySocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(library.valid());
    EXPECT_FALSE(inheritable(library.get())) << "a library's socket (the download's)";
}

TEST_F(Loopback, ARefusedConnectGivesTheLibrarysErrorAndItsText) {
    // The port is noted before the listener closes, which gives a number that was in use a moment
    // ago and now has nobody listening.
    uint16_t closedPort = port_;
    listener_.reset();
    int error = 0;
    SocketOwner client(connectStreamSocket(loopbackAddress(), closedPort, 5000, &error));
    EXPECT_FALSE(client.valid());
    EXPECT_EQ(error, WSAECONNREFUSED);
    EXPECT_FALSE(isTimeoutError(error));
    std::string text = socketErrorText(error);
    EXPECT_FALSE(text.empty());
    // Windows ends its own error texts with a line break, which would split a log line.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one line: " << text;
}

// Answers false for an option that is off and also when it cannot be read.
bool optionSet(SocketHandle socket, int option) {
    BOOL value = FALSE;
    int size = sizeof value;
    return getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, option,
                      reinterpret_cast<char*>(&value), &size) == 0 &&
           value != FALSE;
}

TEST_F(Loopback, TheListenerHoldsItsPortForItself) {
    EXPECT_TRUE(optionSet(listener_.get(), SO_EXCLUSIVEADDRUSE));
    EXPECT_FALSE(optionSet(listener_.get(), SO_REUSEADDR))
        << "would let another program bind the port over the service's";

    // Another socket that asks to share the address still cannot bind it.
    SocketOwner intruder(createStreamSocket());
    ASSERT_TRUE(intruder.valid());
    // On Windows this option can let a socket bind a port that another already holds, unless the
    // holder asked for exclusive use. With it set, the failed bind below shows that the listener's
    // exclusive option wins.
    BOOL on = TRUE;
    setsockopt(static_cast<SOCKET>(intruder.get()), SOL_SOCKET, SO_REUSEADDR,
               reinterpret_cast<const char*>(&on), sizeof on);
    EXPECT_FALSE(bindSocket(intruder.get(), loopbackAddress(), port_));
}

TEST(Sockets, StartOnceWithTheSameResult) {
    EXPECT_EQ(startSockets(), 0);
    EXPECT_EQ(startSockets(), 0);
    // The counterpart of the refused connect above, which must not count as a timeout.
    EXPECT_TRUE(isTimeoutError(WSAETIMEDOUT));
}

}  // namespace
