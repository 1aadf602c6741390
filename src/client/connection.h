#pragma once
// The client's one connection to the service: loopback TCP, port 55569.

#include <cstddef>

#include "platform/socket.h"
#include "protocol/protocol.h"

constexpr const char* kServiceAddress = kCommandHost;
constexpr int kServicePort = kCommandPort;
// How long the client waits for its connection. Connecting to a loopback
// address normally succeeds or is refused at once; it hangs only when the
// loopback interface is down, and the kernel's own retries would then take
// minutes before the client could say so.
constexpr int kConnectTimeoutSeconds = 5;

// Owns the connected socket.
struct ServiceConnection {
    SocketOwner socket;
};

// Connects to the service, giving up after kConnectTimeoutSeconds. Returns 0, or
// the socket error number of the failure (isTimeoutError() tells a time-out).
int connectToService(ServiceConnection* connection);

// Sends all `count` bytes. Returns 0, or the socket error number of the failure.
int sendRequest(ServiceConnection* connection, const char* bytes, size_t count);

// Receives up to `capacity` bytes: the count, 0 when the service has closed
// the connection, -1 on a failure with its error number in `error`.
long receiveReply(ServiceConnection* connection, char* buffer, size_t capacity, int* error);
