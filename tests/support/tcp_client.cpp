/*
 * Blocking IPv4 client calls on loopback for talking to a server as raw bytes. A full exchange
 * goes through request, which connects, sends, collects the reply until the peer closes or falls
 * silent, and closes the descriptor itself. Callers of connectLoopback own the descriptor they
 * get.
 */
#include "support/tcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/wait.h"

namespace testsupport {

int connectLoopback(uint16_t port, const char* sourceAddress) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (sourceAddress != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, sourceAddress, &source.sin_addr);
        // The source port stays 0, so the kernel picks a free one and only the address is fixed.
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendText(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would kill the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string readUntilClose(int fd, int timeoutMs, bool* closed) {
    std::string reply;
    if (closed != nullptr) {
        *closed = false;
    }
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // The time-out starts afresh for each chunk, so it limits silence, not the total time:
        // with 10000 ms, a peer sending one byte every 9 seconds is read on.
        if (poll(&ready, 1, timeoutMs) <= 0) {
            return reply;
        }
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        // A receive error, such as a connection reset, counts as closed too.
        if (n <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            return reply;
        }
        reply.append(chunk, static_cast<size_t>(n));
    }
}

std::string request(const std::string& bytes, int timeoutMs, uint16_t port) {
    int fd = connectLoopback(port);
    if (fd < 0) {
        return "<connect failed>";
    }
    sendText(fd, bytes);
    std::string reply = readUntilClose(fd, timeoutMs);
    close(fd);
    return reply;
}

bool waitForPort(uint16_t port, int timeoutMs) {
    return waitUntil(timeoutMs, [port] {
        // Each probe is a real connection that closes without sending anything, so the server may
        // see several empty clients.
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        close(fd);
        return true;
    });
}

}  // namespace testsupport
