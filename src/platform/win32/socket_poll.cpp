// Waiting on many sockets at once with select(). Winsock's fd_set is an
// array of handles whose size is fixed when the header is first read; this
// file asks for room enough for the request server's connections
// (kMaxPendingRequests and the listener, with room to spare).
#define FD_SETSIZE 2048
#include <winsock2.h>

#include "platform/socket.h"

int waitReadableMany(const SocketHandle* sockets, size_t count, int timeoutMs, bool* ready) {
    if (count > FD_SETSIZE) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    if (count == 0) {
        // select() refuses three empty sets; there is nothing to wait for.
        Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    fd_set readable;
    FD_ZERO(&readable);
    for (size_t i = 0; i < count; ++i) {
        FD_SET(static_cast<SOCKET>(sockets[i]), &readable);
    }
    timeval limit{};
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    // The first argument is ignored by Winsock.
    int n = select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit);
    if (n == SOCKET_ERROR) return -1;
    if (n == 0) return 0;
    // A closed or failed connection is readable too: the receive tells which.
    int readyCount = 0;
    for (size_t i = 0; i < count; ++i) {
        ready[i] = FD_ISSET(static_cast<SOCKET>(sockets[i]), &readable) != 0;
        if (ready[i]) ++readyCount;
    }
    return readyCount;
}

long receiveBytesIfReady(SocketHandle socket, char* buffer, size_t length) {
    bool ready = false;
    int result = waitReadableMany(&socket, 1, 0, &ready);
    if (result < 0) return -1;
    if (!ready) return kNothingYet;
    return receiveBytes(socket, buffer, length);
}
