#pragma once
// A generic TCP server on one thread: it gathers the bytes of every
// connection still sending its request, hands all bytes held for a
// connection to a handler after every receive until the handler reports the
// request complete, and closes the connection then, unless the handler took
// it to finish the reply elsewhere.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"

using AcceptFilter = bool (*)(void* userData, const PeerAddress& peer);
// True when the request is complete and has been handled. The handler may
// take the connection out of its owner (release()) to go on replying on
// another thread; it then closes it there. Otherwise the server closes it.
using RequestHandler = bool (*)(void* userData, const char* bytes, int count,
                                SocketOwner& connection);

constexpr size_t kInitialReceiveCapacity = 512;
// A request not complete this long after its connection was accepted is
// closed unanswered, however its bytes trickle in. Time spent handling
// other requests does not count.
constexpr int kRequestDeadlineMs = 30000;
// A request that grows past this without completing is closed.
constexpr size_t kMaxRequestBytes = 1024 * 1024;
// Connections held at once while their requests come in. Each holds a
// buffer of kInitialReceiveCapacity until its request needs more; at most
// kMaxGrownRequests of them may grow a buffer past that (each up to
// kMaxRequestBytes), which bounds the memory of incomplete requests to
// about 64 MiB, and a request that needs to grow while that many have
// grown waits, unread, until one of them ends.
//
// At this cap a connection that waits to be accepted makes room, fairly:
// first every held connection's arrived bytes are read (a request they
// complete is served and frees its place); then a connection is closed only
// once it has waited kEvictionGraceMs without a complete request, chosen
// among the connections of the peer user who holds the most (see
// loopbackPeerUser), the oldest first. While no held connection has waited
// that long, the new one waits in the system's backlog. So one user's
// holders can only crowd out their own connections, and a client that
// sends within the grace is never closed for room.
constexpr size_t kMaxPendingRequests = 1024;
constexpr size_t kMaxGrownRequests = 64;
constexpr int kEvictionGraceMs = 100;
// After an accept that failed for want of descriptors (or for any other
// reason), the listener rests this long while the held connections are
// served; one journal line tells the whole episode, which ends at the next
// accepted connection.
constexpr int kAcceptBackoffMs = 250;
// A send on a served connection that moves no byte for this long fails; the
// connection is then shut down (see setSendTimeout), so that a client that
// never reads its reply holds no thread of the service.
constexpr int kReplyStallMs = 30000;
// Between two attempts to listen when the port cannot be had.
constexpr int kListenRetryMs = 5000;

// Why the server could not start serving.
struct RequestServerFailure {
    const char* step = nullptr;  // "socket", "bind", "listen"; null: no failure
    const char* line = nullptr;  // the numbered line's start, "ERROR 2.2"
    int error = 0;               // the socket library's error number
    uint16_t port = 0;
};

// Knobs and hooks for tests and for the service; runRequestServer uses the
// defaults.
struct RequestServerSettings {
    int requestDeadlineMs = kRequestDeadlineMs;
    size_t maxRequestBytes = kMaxRequestBytes;
    size_t maxPendingRequests = kMaxPendingRequests;
    size_t maxGrownRequests = kMaxGrownRequests;
    int evictionGraceMs = kEvictionGraceMs;
    // Who holds a connection's other end (loopbackPeerUser when null).
    std::string (*peerUser)(SocketHandle connection) = nullptr;
    int replyStallMs = kReplyStallMs;
    // 0: a set-up failure ends the server (it returns 1). Otherwise the
    // server tries to listen again this often until it can, and serves then.
    int listenRetryMs = 0;
    // Filled at every failed attempt to start.
    RequestServerFailure* failure = nullptr;
    // Told each failed attempt to listen before the server waits to retry.
    void (*onNotListening)(void* userData, const RequestServerFailure& failure) = nullptr;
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
