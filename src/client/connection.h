#pragma once
// The client's one connection to the service: loopback TCP, port 55569.

#include <cstddef>

constexpr const char* kServiceAddress = "127.0.0.1";
constexpr int kServicePort = 55569;

// Owns the connected socket.
struct ServiceConnection {
    int fd = -1;
    ServiceConnection() = default;
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;
};

// Connects to the service. Returns 0, or the errno of the failure.
int connectToService(ServiceConnection* connection);

// Sends all `count` bytes. Returns 0, or the errno of the failure.
int sendRequest(ServiceConnection* connection, const char* bytes, size_t count);

// Receives up to `capacity` bytes: the count, 0 when the service has closed
// the connection, -1 on a failure with its errno in `error`.
long receiveReply(ServiceConnection* connection, char* buffer, size_t capacity, int* error);
