/*
 * Binds a Unix datagram socket at a path and waits on it for one message at a time. A path that is
 * too long or a failed bind is reported as a test failure rather than thrown, and destruction
 * removes the path again.
 */
#include "support/notify_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof(address.sun_path)) {
        ADD_FAILURE() << "notify socket path too long: " << path;
        return;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ADD_FAILURE() << "cannot bind notify socket " << path << ": " << std::strerror(errno);
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
    unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::receive(int timeoutMs) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    char datagram[4096];
    ssize_t length = recv(fd_, datagram, sizeof(datagram), 0);
    if (length < 0) {
        return std::nullopt;
    }
    return std::string(datagram, static_cast<size_t>(length));
}

}  // namespace testsupport
