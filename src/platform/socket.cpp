/*
 * Passes socket handles straight to the POSIX calls for IPv4 stream sockets and leaves the cause
 * of a failure in errno, where socketLastError reads it. A listening socket is created, given
 * address reuse, bound and put to listen, in that order, before connections are accepted from it;
 * bytes then move through receiveBytes and sendBytes.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int socketLastError() {
    return errno;
}

// SOCK_CLOEXEC marks the descriptor in the same call, leaving no gap in which a process started by
// another thread could inherit it.
SocketHandle createStreamSocket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool setReuseAddress(SocketHandle socket) {
    int on = 1;
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    return bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) {
    return listen(socket, backlog) == 0;
}

// After a bind to port 0 the kernel has picked a free port, and this is how to learn its number.
uint16_t boundPort(SocketHandle socket) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

SocketHandle acceptConnection(SocketHandle socket, PeerAddress* peer) {
    sockaddr_in remote{};
    socklen_t length = sizeof(remote);
    SocketHandle connection;
    do {
        connection = accept4(socket, reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection >= 0 && peer != nullptr) {
        peer->family = remote.sin_family;
        // Stays in network order, unlike the result of boundPort.
        peer->port = remote.sin_port;
        peer->address = remote.sin_addr.s_addr;
    }
    return connection;
}

int waitReadable(SocketHandle socket, int timeoutMs) {
    pollfd ready{socket, POLLIN, 0};
    for (;;) {
        int n = poll(&ready, 1, timeoutMs);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 ? -1 : (n == 0 ? 0 : 1);
    }
}

long receiveBytes(SocketHandle socket, char* buffer, size_t length) {
    ssize_t n;
    do {
        n = recv(socket, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

long sendBytes(SocketHandle socket, const char* bytes, size_t length, int flags) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a send to a closed connection fail with EPIPE where SIGPIPE would
        // otherwise be raised. The count returned may be less than `length`.
        n = send(socket, bytes, length, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

void closeSocket(SocketHandle socket) {
    if (socket >= 0) {
        close(socket);
    }
}

uint32_t loopbackAddress() {
    return inet_addr("127.0.0.1");
}
