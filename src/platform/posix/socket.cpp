/*
 * Wraps the POSIX calls for IPv4 stream sockets, turning the unsigned SocketHandle into an int
 * descriptor on the way in and a failed descriptor into kInvalidSocket on the way out. A server
 * creates a socket, sets address reuse, binds, listens and then accepts; a client gets a connected
 * one in a single step from connectStreamSocket. Waits, receives and sends start again when a
 * signal interrupts them. Other failures stay in errno, to be read before a further call
 * overwrites it.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/system_error.h"

namespace {

// kInvalidSocket, all ones, narrows to -1 here, so a socket call made with it fails with EBADF and
// cannot reach some open descriptor.
int fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

SocketHandle handleOf(int descriptor) {
    return descriptor < 0 ? kInvalidSocket : static_cast<SocketHandle>(descriptor);
}

// The port comes in host order but the address already in network order, so only the port is
// converted: 80 (0x0050) is stored as the bytes 00 50.
sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

// A result of 1 can mean POLLERR or POLLHUP as well as the requested event; the next call on the
// descriptor has to tell which.
int pollOne(int descriptor, short events, int timeoutMs) {
    pollfd ready{descriptor, events, 0};
    for (;;) {
        int n = poll(&ready, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : (n == 0 ? 0 : 1);
    }
}

}  // namespace

int startSockets() {
    return 0;
}

int socketLastError() {
    return errno;
}

std::string socketErrorText(int error) {
    return systemErrorText(error);
}

bool isTimeoutError(int error) {
    return error == ETIMEDOUT;
}

SocketHandle createStreamSocket() {
    return handleOf(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

SocketHandle createLibrarySocket(int family, int type, int protocol) {
    return handleOf(socket(family, type | SOCK_CLOEXEC, protocol));
}

bool setReuseAddress(SocketHandle socket) {
    int on = 1;
    return setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in local = ipv4Address(address, port);
    return bind(fd(socket), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) {
    return listen(fd(socket), backlog) == 0;
}

uint16_t boundPort(SocketHandle socket) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(fd(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return ntohs(local.sin_port);
}

SocketHandle acceptConnection(SocketHandle socket, PeerAddress* peer) {
    sockaddr_in remote{};
    socklen_t length = sizeof(remote);
    int connection;
    do {
        connection =
            accept4(fd(socket), reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection >= 0 && peer != nullptr) {
        peer->family = remote.sin_family;
        peer->port = remote.sin_port;
        peer->address = remote.sin_addr.s_addr;
    }
    return handleOf(connection);
}

SocketHandle connectStreamSocket(uint32_t address, uint16_t port, int timeoutMs, int* error) {
    SocketOwner owner(createStreamSocket());
    if (!owner.valid()) {
        *error = errno;
        return kInvalidSocket;
    }
    int descriptor = fd(owner.get());
    // Non-blocking for the connect only, so that the time-out bounds it.
    int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = errno;
        return kInvalidSocket;
    }
    sockaddr_in remote = ipv4Address(address, port);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        // An interrupted connect carries on in the background just as EINPROGRESS does, so both go
        // on to wait for writability.
        if (errno != EINPROGRESS && errno != EINTR) {
            *error = errno;
            return kInvalidSocket;
        }
        int ready = pollOne(descriptor, POLLOUT, timeoutMs);
        if (ready <= 0) {
            *error = ready == 0 ? ETIMEDOUT : errno;
            return kInvalidSocket;
        }
        int result = 0;
        socklen_t length = sizeof result;
        // Writability only shows that the attempt has ended. SO_ERROR holds its outcome, 0 when
        // connected or for instance ECONNREFUSED, and a failed query counts as a failed connect.
        if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
        if (result != 0) {
            *error = result;
            return kInvalidSocket;
        }
    }
    // Later calls such as receiveBytes wait for data only if the descriptor is back in its
    // original blocking mode.
    if (fcntl(descriptor, F_SETFL, flags) != 0) {
        *error = errno;
        return kInvalidSocket;
    }
    // Without the release, the owner's destructor would close the connected socket on return, as
    // it does on the early returns above.
    return owner.release();
}

int waitReadable(SocketHandle socket, int timeoutMs) {
    return pollOne(fd(socket), POLLIN, timeoutMs);
}

// A kInvalidSocket entry becomes descriptor -1, which poll skips, so it is reported as not ready.
// On a time-out or failure `ready` is not written at all.
int waitReadableMany(const SocketHandle* sockets, size_t count, int timeoutMs, bool* ready) {
    std::vector<pollfd> waiting(count);
    for (size_t i = 0; i < count; ++i) {
        waiting[i] = {fd(sockets[i]), POLLIN, 0};
    }
    int n;
    do {
        n = poll(waiting.data(), waiting.size(), timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n < 0 ? -1 : 0;
    // A hang-up or an error is ready too: the receive or accept then tells which.
    int readyCount = 0;
    for (size_t i = 0; i < count; ++i) {
        ready[i] = (waiting[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (ready[i]) ++readyCount;
    }
    return readyCount;
}

long receiveBytes(SocketHandle socket, char* buffer, size_t length) {
    ssize_t n;
    do {
        n = recv(fd(socket), buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

long receiveBytesIfReady(SocketHandle socket, char* buffer, size_t length) {
    ssize_t n;
    do {
        // MSG_DONTWAIT affects this one call, so the socket itself stays blocking for receiveBytes
        // and sendBytes.
        n = recv(fd(socket), buffer, length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNothingYet;
    return n;
}

long sendBytes(SocketHandle socket, const char* bytes, size_t length, int flags) {
    ssize_t n;
    do {
        n = send(fd(socket), bytes, length, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A blocking socket reports an expired SO_SNDTIMEO as EAGAIN; only then
    // is it a time-out (a non-blocking socket says the same when merely full).
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        timeval timeout{};
        socklen_t size = sizeof timeout;
        int flagsNow = fcntl(fd(socket), F_GETFL);
        if (flagsNow >= 0 && (flagsNow & O_NONBLOCK) == 0 &&
            getsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) == 0 &&
            (timeout.tv_sec != 0 || timeout.tv_usec != 0)) {
            shutdown(fd(socket), SHUT_RDWR);
            // Set after the shutdown, which may change errno itself; n is still -1, so the caller
            // sees a failure that isTimeoutError recognises.
            errno = ETIMEDOUT;
        }
    }
    return n;
}

bool setSendTimeout(SocketHandle socket, int milliseconds) {
    // 1500 ms becomes 1 s and 500000 us, which keeps tv_usec below a million. 0 means no time-out,
    // and sendBytes checks for that.
    timeval timeout{milliseconds / 1000, static_cast<suseconds_t>(milliseconds % 1000) * 1000};
    return setsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

void closeSocket(SocketHandle socket) {
    if (socket != kInvalidSocket) {
        close(fd(socket));
    }
}

uint32_t loopbackAddress() {
    return inet_addr("127.0.0.1");
}
