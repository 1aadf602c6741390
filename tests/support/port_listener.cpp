#include "support/port_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

PortListener::PortListener(uint16_t port, int backlog) : port_(port) {
    // Non-blocking, so that connected() only looks at what is waiting.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    int one = 1;  // earlier tests may leave the port in TIME_WAIT
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopback(port);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, backlog) == 0;
}

PortListener::~PortListener() {
    for (int filler : fillers_) close(filler);
    if (fd_ >= 0) close(fd_);
}

bool PortListener::connected() const {
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    close(connection);
    return true;
}

void PortListener::fillBacklog(int count) {
    sockaddr_in address = loopback(port_);
    for (int i = 0; i < count; ++i) {
        // Non-blocking: a connection the full queue drops must not hang here.
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0) continue;
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(filler);
    }
}

}  // namespace testsupport
