#pragma once
// A generic TCP server that handles one request at a time: it gathers the
// bytes of every connection still sending its request, hands all bytes held
// for a connection to a handler after every receive until the handler
// reports the request complete, and closes the connection then.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"

using AcceptFilter = bool (*)(void* userData, const PeerAddress& peer);
// True when the request is complete and has been handled.
using RequestHandler = bool (*)(void* userData, const char* bytes, int count,
                                SocketHandle connection);

constexpr size_t kInitialReceiveCapacity = 512;
// A request not complete this long after its connection was accepted is
// closed unanswered, however its bytes trickle in. Time spent handling
// other requests does not count.
constexpr int kRequestDeadlineMs = 30000;
// A request that grows past this without completing is closed.
constexpr size_t kMaxRequestBytes = 1024 * 1024;
// Connections read at the same time; more wait in the listen backlog. It
// bounds the memory that incomplete requests hold (each up to
// kMaxRequestBytes).
constexpr size_t kMaxPendingRequests = 64;

// Why the server could not start serving.
struct RequestServerFailure {
    const char* step = nullptr;  // "socket", "bind", "listen"; null: no failure
    const char* line = nullptr;  // the numbered line's start, "ERROR 2.2"
    int error = 0;               // the socket library's error number
    uint16_t port = 0;
};

// Knobs and hooks for tests; runRequestServer uses the defaults.
struct RequestServerSettings {
    int requestDeadlineMs = kRequestDeadlineMs;
    size_t maxRequestBytes = kMaxRequestBytes;
    // Filled when the server returns because it cannot start.
    RequestServerFailure* failure = nullptr;
    // Told the bound port once listening begins.
    void (*onListening)(void* userData, uint16_t port) = nullptr;
    // Told a connection's receive buffer capacity before every receive.
    void (*onReceive)(void* userData, size_t capacity, size_t held) = nullptr;
    // Checked after every wake-up; the server returns 0 once it is true.
    bool (*shouldStop)(void* userData) = nullptr;
};

// Returns 1 after a set-up failure; otherwise serves for ever.
int runRequestServer(uint32_t bindAddress, uint16_t port, AcceptFilter filter,
                     RequestHandler handler, void* userData);
int runRequestServerWith(const RequestServerSettings& settings, uint32_t bindAddress, uint16_t port,
                         AcceptFilter filter, RequestHandler handler, void* userData);

// The failure in words for the service manager, e.g.
// "not serving: port 55569: Address already in use (ERROR 2.2)".
std::string describeRequestServerFailure(const RequestServerFailure& failure);
