#include <winsock2.h>

#include "platform/socket.h"

#include <climits>
#include <mutex>
#include <shared_mutex>

#include "platform/win32/inheritance.h"
#include "platform/win32/system_error.h"

namespace {

SOCKET sock(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

timeval timeoutOf(int milliseconds) {
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    return timeout;
}

// Winsock counts bytes in an int; a longer request is served in part, as a
// short receive or send may be anyway.
int countOf(size_t length) {
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

bool setBlocking(SOCKET socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// A socket that would be inherited is closed instead of handed out.
SocketHandle nonInheritable(SOCKET socket) {
    if (socket == INVALID_SOCKET) return kInvalidSocket;
    if (!makeNonInheritable(reinterpret_cast<HANDLE>(socket))) {
        DWORD error = GetLastError();
        closesocket(socket);
        WSASetLastError(static_cast<int>(error));
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(socket);
}

}  // namespace

int startSockets() {
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(1, 1), &data);
    }();
    return result;
}

int socketLastError() {
    return WSAGetLastError();
}

std::string socketErrorText(int error) {
    return systemErrorText(static_cast<unsigned long>(error));
}

bool isTimeoutError(int error) {
    return error == WSAETIMEDOUT;
}

SocketHandle createStreamSocket() {
    std::shared_lock<std::shared_mutex> guard(handleCreationGuard());
    return nonInheritable(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

SocketHandle createLibrarySocket(int family, int type, int protocol) {
    std::shared_lock<std::shared_mutex> guard(handleCreationGuard());
    return nonInheritable(socket(family, type, protocol));
}

// The service takes its port for itself: no other socket may bind it while
// it listens, not even one that asks for SO_REUSEADDR.
bool setReuseAddress(SocketHandle socket) {
    BOOL on = TRUE;
    return setsockopt(sock(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof(on)) == 0;
}

bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
    sockaddr_in local = ipv4Address(address, port);
    return bind(sock(socket), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool listenSocket(SocketHandle socket, int backlog) {
    return listen(sock(socket), backlog) == 0;
}

uint16_t boundPort(SocketHandle socket) {
    sockaddr_in local{};
    int length = sizeof(local);
    if (getsockname(sock(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

// The accepted socket is made non-inheritable under the creation guard, so
// the accept itself must not block while the guard is held: it waits for a
// pending connection first and then accepts without blocking. An accepted
// socket takes the listening socket's mode and is made blocking again.
SocketHandle acceptConnection(SocketHandle socket, PeerAddress* peer) {
    SOCKET listening = sock(socket);
    for (;;) {
        if (waitReadable(socket, -1) < 0) return kInvalidSocket;
        sockaddr_in remote{};
        int length = sizeof(remote);
        SocketHandle connection;
        {
            std::shared_lock<std::shared_mutex> guard(handleCreationGuard());
            if (!setBlocking(listening, false)) return kInvalidSocket;
            SOCKET accepted = accept(listening, reinterpret_cast<sockaddr*>(&remote), &length);
            int error = WSAGetLastError();
            setBlocking(listening, true);
            if (accepted == INVALID_SOCKET) {
                // The pending connection went away before it was taken.
                if (error == WSAEWOULDBLOCK) continue;
                WSASetLastError(error);
                return kInvalidSocket;
            }
            connection = nonInheritable(accepted);
        }
        if (connection == kInvalidSocket) return kInvalidSocket;
        if (!setBlocking(sock(connection), true)) {
            int error = WSAGetLastError();
            closesocket(sock(connection));
            WSASetLastError(error);
            return kInvalidSocket;
        }
        if (peer != nullptr) {
            peer->family = remote.sin_family;
            peer->port = remote.sin_port;
            peer->address = remote.sin_addr.s_addr;
        }
        return connection;
    }
}

SocketHandle connectStreamSocket(uint32_t address, uint16_t port, int timeoutMs, int* error) {
    SocketOwner owner(createStreamSocket());
    if (!owner.valid()) {
        *error = WSAGetLastError();
        return kInvalidSocket;
    }
    SOCKET s = sock(owner.get());
    // Non-blocking for the connect only, so that the time-out bounds it.
    if (!setBlocking(s, false)) {
        *error = WSAGetLastError();
        return kInvalidSocket;
    }
    sockaddr_in remote = ipv4Address(address, port);
    if (connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            *error = WSAGetLastError();
            return kInvalidSocket;
        }
        // Winsock reports a connect that succeeded as writable and one that
        // failed as an exception, not as writable.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval timeout = timeoutOf(timeoutMs < 0 ? 0 : timeoutMs);
        int ready = select(0, nullptr, &writable, &failed, &timeout);
        if (ready <= 0) {
            *error = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
            return kInvalidSocket;
        }
        int result = 0;
        int length = sizeof result;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &length) != 0) {
            result = WSAGetLastError();
        }
        if (result == 0 && !FD_ISSET(s, &writable)) result = WSAECONNREFUSED;
        if (result != 0) {
            *error = result;
            return kInvalidSocket;
        }
    }
    if (!setBlocking(s, true)) {
        *error = WSAGetLastError();
        return kInvalidSocket;
    }
    return owner.release();
}

int waitReadable(SocketHandle socket, int timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(socket), &readable);
    timeval timeout = timeoutOf(timeoutMs);
    int ready = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &timeout);
    return ready < 0 ? -1 : (ready == 0 ? 0 : 1);
}

long receiveBytes(SocketHandle socket, char* buffer, size_t length) {
    int n = recv(sock(socket), buffer, countOf(length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

// A send to a gone peer fails with an error here; there is no signal to avoid.
long sendBytes(SocketHandle socket, const char* bytes, size_t length, int flags) {
    int n = send(sock(socket), bytes, countOf(length), flags);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT) {
        // Winsock leaves a socket whose send timed out in no defined state:
        // it is ended here rather than used again.
        shutdown(sock(socket), SD_BOTH);
        WSASetLastError(WSAETIMEDOUT);
    }
    return n == SOCKET_ERROR ? -1 : n;
}

bool setSendTimeout(SocketHandle socket, int milliseconds) {
    DWORD timeout = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
    return setsockopt(sock(socket), SOL_SOCKET, SO_SNDTIMEO,
                      reinterpret_cast<const char*>(&timeout), sizeof timeout) == 0;
}

void closeSocket(SocketHandle socket) {
    if (socket != kInvalidSocket) closesocket(sock(socket));
}

uint32_t loopbackAddress() {
    return inet_addr("127.0.0.1");
}
