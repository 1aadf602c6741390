#pragma once
// A generic single-connection TCP server: it accepts one connection at a
// time, gathers the bytes received and hands all of them to a handler after
// every receive, until the handler reports the request complete.

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

using AcceptFilter = bool (*)(void* userData, const PeerAddress& peer);
// True when the request is complete and has been handled.
using RequestHandler = bool (*)(void* userData, const char* bytes, int count,
                                SocketHandle connection);

constexpr int kListenBacklog = 5;
constexpr size_t kInitialReceiveCapacity = 512;
// A connection idle this long while its request is incomplete is closed.
constexpr int kRequestIdleTimeoutMs = 30000;
// A request that grows past this without completing is closed.
constexpr size_t kMaxRequestBytes = 1024 * 1024;

// Knobs and hooks for tests; runRequestServer uses the defaults.
struct RequestServerSettings {
    int idleTimeoutMs = kRequestIdleTimeoutMs;
    size_t maxRequestBytes = kMaxRequestBytes;
    // Told the bound port once listening begins.
    void (*onListening)(void* userData, uint16_t port) = nullptr;
    // Told the receive buffer's capacity before every receive.
    void (*onReceive)(void* userData, size_t capacity, size_t held) = nullptr;
    // Checked after every connection; the server returns 0 once it is true.
    bool (*shouldStop)(void* userData) = nullptr;
};

// Returns 1 after a set-up failure; otherwise serves for ever.
int runRequestServer(uint32_t bindAddress, uint16_t port, AcceptFilter filter,
                     RequestHandler handler, void* userData);
int runRequestServerWith(const RequestServerSettings& settings, uint32_t bindAddress, uint16_t port,
                         AcceptFilter filter, RequestHandler handler, void* userData);
