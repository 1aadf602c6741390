#pragma once
// IPv4 stream sockets. Every socket is close-on-exec and every send passes
// MSG_NOSIGNAL, so neither a managed process nor a gone peer can hurt the
// service. Failures leave their errno for socketLastError().

#include <cstddef>
#include <cstdint>

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

struct PeerAddress {
    uint16_t family;
    uint16_t port;     // network byte order
    uint32_t address;  // network byte order
};

int socketLastError();

SocketHandle createStreamSocket();
bool setReuseAddress(SocketHandle socket);
bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port);
bool listenSocket(SocketHandle socket, int backlog);
// The port the socket is bound to (host byte order), 0 on failure.
uint16_t boundPort(SocketHandle socket);
SocketHandle acceptConnection(SocketHandle socket, PeerAddress* peer);

// Waits until bytes (or the peer's close) can be read. Returns 1 when ready,
// 0 when `timeoutMs` passed first, -1 on failure. A negative timeout waits forever.
int waitReadable(SocketHandle socket, int timeoutMs);
// recv(): bytes received, 0 when the peer closed, -1 on failure.
long receiveBytes(SocketHandle socket, char* buffer, size_t length);
// One send call: bytes accepted, or -1 on failure.
long sendBytes(SocketHandle socket, const char* bytes, size_t length, int flags);
void closeSocket(SocketHandle socket);

// "127.0.0.1" as a network-order address.
uint32_t loopbackAddress();
