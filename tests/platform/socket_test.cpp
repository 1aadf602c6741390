// Sockets opened for a library are as closed to managed processes as the
// service's own.

#include "platform/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(LibrarySocket, IsCloseOnExecAndOfTheKindAskedFor) {
    SocketOwner socket(createLibrarySocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(socket.valid());
    int fd = static_cast<int>(socket.get());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);

    EXPECT_EQ(createLibrarySocket(-1, SOCK_STREAM, 0), kInvalidSocket);
}

}  // namespace
