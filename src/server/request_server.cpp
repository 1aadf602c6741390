#include "server/request_server.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "protocol/numbered_lines.h"

namespace {

constexpr int kRetryPauseMs = 500;
// Connections accepted in one pass of the loop at most, so that a flood of
// them does not starve the held ones.
constexpr int kAcceptsPerPass = 32;
// Longest single wait while nothing has a deadline: the stop check and the
// journal's held-back repeats get a turn at least this often.
constexpr int kLongestWaitMs = 24 * 3600 * 1000;

// A connection whose request is still coming in.
struct PendingRequest {
    SocketOwner connection;
    // The handle as accepted, as the watched set knows it.
    SocketHandle socket = kInvalidSocket;
    bool watched = false;
    std::vector<char> buffer;
    size_t held = 0;
    int64_t acceptedAt = 0;
    int64_t deadline = 0;
    bool done = false;   // handled, closed by the peer, failed, expired or evicted
    bool grown = false;  // its buffer is past kInitialReceiveCapacity
    // Its buffer is full and may not grow while kMaxGrownRequests have:
    // not read until one of them ends.
    bool stalled = false;
    bool userKnown = false;
    std::string user;  // loopbackPeerUser, asked once when the cap is reached
};

struct Server {
    Server(const RequestServerSettings& s, AcceptFilter f, RequestHandler h, void* u)
        : settings(s), filter(f), handler(h), userData(u) {}

    const RequestServerSettings& settings;
    AcceptFilter filter;
    RequestHandler handler;
    void* userData;
    SocketOwner listener;
    // In the order they were accepted.
    std::vector<std::unique_ptr<PendingRequest>> pending;
    size_t grownCount = 0;
    // The largest receive buffer of a finished connection, kept for the next
    // one: a buffer grown for a long request is not grown again step by step.
    std::vector<char> spareBuffer;
    // Every held connection that is not stalled, and the listener while it
    // is wanted; the last wait's ready keys (a request, or the server itself
    // for the listener).
    SocketWatch* watch = nullptr;
    bool listenerWatched = false;
    bool listenerReady = false;
    std::vector<void*> readyKeys;
    size_t maxPending = 1;
    // Accepts rest until then after a failed one; the episode's line is out.
    int64_t acceptResumesAt = 0;
    bool acceptFailing = false;
};

// --- Set-up -------------------------------------------------------------

bool sameFailure(const RequestServerFailure& a, const RequestServerFailure& b) {
    return a.step == b.step && a.error == b.error;
}

// One attempt to bind and listen. The numbered line is printed by the caller.
bool openListener(Server& server, uint32_t bindAddress, uint16_t port,
                  RequestServerFailure& failure) {
    SocketOwner listener(createStreamSocket());
    if (!listener.valid()) {
        failure = RequestServerFailure{"socket", kSocketFailedNumber, socketLastError(), port};
        return false;
    }
    setReuseAddress(listener.get());
    if (!bindSocket(listener.get(), bindAddress, port)) {
        failure = RequestServerFailure{"bind", kBindFailedNumber, socketLastError(), port};
        return false;
    }
    // Listening once, before the line that tells clients they may connect. A
    // socket that cannot listen serves nobody: that is a set-up failure too.
    if (!listenSocket(listener.get(), kMaxListenBacklog)) {
        failure = RequestServerFailure{"listen", kListenFailedNumber, socketLastError(), port};
        return false;
    }
    server.listener.reset(listener.release());
    return true;
}

// With a retry to come, a second line says so in the same entry: the system
// log's event for the failure then tells an administrator that the service
// keeps trying, and the numbered line stays as it is.
void printFailure(const RequestServerFailure& failure, int retryMs) {
    if (retryMs <= 0) {
        printLine(kSetupFailedLineFormat, failure.line, failure.step, failure.error);
        return;
    }
    std::string format = std::string(kSetupFailedLineFormat) + "trying again every %d s\n";
    printLine(format.c_str(), failure.line, failure.step, failure.error, retryMs / 1000);
}

// Tries until the listener is up; false when the server is to return
// instead (no retry wanted, or a stop asked while waiting).
bool listenUntilUp(Server& server, uint32_t bindAddress, uint16_t port) {
    const RequestServerSettings& settings = server.settings;
    RequestServerFailure last;
    for (;;) {
        RequestServerFailure failure;
        if (openListener(server, bindAddress, port, failure)) return true;
        // The same failure again every few seconds says nothing new.
        if (!sameFailure(failure, last)) printFailure(failure, settings.listenRetryMs);
        last = failure;
        if (settings.failure != nullptr) *settings.failure = failure;
        if (settings.listenRetryMs <= 0) return false;
        if (settings.onNotListening != nullptr) settings.onNotListening(server.userData, failure);
        pauseMilliseconds(settings.listenRetryMs);
        if (settings.shouldStop != nullptr && settings.shouldStop(server.userData)) return false;
    }
}

// --- Connections --------------------------------------------------------

// Puts a request in the watched set or takes it out.
void watchRequest(Server& server, PendingRequest& request, bool watched) {
    if (request.watched == watched) return;
    if (watched) {
        request.watched = addWatchedSocket(server.watch, request.socket, &request);
    } else {
        removeWatchedSocket(server.watch, request.socket);
        request.watched = false;
    }
}

void startRequest(Server& server, SocketOwner& connection) {
    auto request = std::make_unique<PendingRequest>();
    request->connection.reset(connection.release());
    // Replies are small or streamed; a client that stops reading them must
    // not hold a sender for longer than this.
    setSendTimeout(request->connection.get(), server.settings.replyStallMs);
    if (!server.spareBuffer.empty() && (server.spareBuffer.size() <= kInitialReceiveCapacity ||
                                        server.grownCount < server.settings.maxGrownRequests)) {
        request->buffer.swap(server.spareBuffer);
    } else {
        request->buffer.resize(kInitialReceiveCapacity);
    }
    if (request->buffer.size() > kInitialReceiveCapacity) {
        request->grown = true;
        ++server.grownCount;
    }
    request->acceptedAt = monotonicMilliseconds();
    request->deadline = request->acceptedAt + server.settings.requestDeadlineMs;
    request->socket = request->connection.get();
    server.pending.push_back(std::move(request));
}

// Grows the buffer before a receive so that at least half of it is free,
// but never past the request limit, and past its first size only while
// fewer than kMaxGrownRequests have. False when the request must wait for
// room to grow (it is then marked stalled).
bool makeRoom(Server& server, PendingRequest& request) {
    const size_t limit = server.settings.maxRequestBytes;
    size_t capacity = request.buffer.size();
    if (capacity >= 2 * request.held || capacity >= limit) return true;
    if (!request.grown && server.grownCount >= server.settings.maxGrownRequests) {
        if (request.held < capacity) return true;
        request.stalled = true;
        watchRequest(server, request, false);
        return false;
    }
    if (!request.grown) {
        request.grown = true;
        ++server.grownCount;
    }
    request.buffer.resize(std::min(capacity * 2, limit));
    return true;
}

// One receive on a connection that is ready, then the handler, which runs
// a complete request's command inside the call. Marks the request done when
// the connection is done with: the request was handled, the peer closed,
// the receive failed or the request outgrew its limit. Returns the time the
// handler took.
int64_t receiveOnce(Server& server, PendingRequest& request, bool ifReady) {
    if (request.held >= server.settings.maxRequestBytes) {
        request.done = true;  // too large without completing: dropped unanswered
        return 0;
    }
    if (!makeRoom(server, request)) return 0;
    const size_t capacity = request.buffer.size();
    if (server.settings.onReceive != nullptr) {
        server.settings.onReceive(server.userData, capacity, request.held);
    }
    char* free = request.buffer.data() + request.held;
    long received =
        ifReady ? receiveBytesIfReady(request.connection.get(), free, capacity - request.held)
                : receiveBytes(request.connection.get(), free, capacity - request.held);
    if (received == kNothingYet) return 0;
    if (received <= 0) {
        if (received < 0) printLine(kReceiveFailedLine, socketLastError());
        request.done = true;
        return 0;
    }
    request.held += static_cast<size_t>(received);
    // Out of the watched set before the handler runs: it may hand the
    // connection to a thread that closes it at once, after which the handle
    // may name another socket.
    const bool wasWatched = request.watched;
    watchRequest(server, request, false);
    int64_t start = monotonicMilliseconds();
    request.done = server.handler(server.userData, request.buffer.data(),
                                  static_cast<int>(request.held), request.connection);
    if (!request.done && wasWatched) watchRequest(server, request, true);
    return monotonicMilliseconds() - start;
}

// No deadline runs while a command runs on this thread: the other
// connections could not be read meanwhile. Moves every deadline but that of
// `handled` on by the time its handler took.
void holdDeadlines(Server& server, const PendingRequest& handled, int64_t handlerMs) {
    if (handlerMs == 0) return;
    for (auto& request : server.pending) {
        if (request.get() != &handled) request->deadline += handlerMs;
    }
}

bool atCap(const Server& server) {
    return server.pending.size() >= server.maxPending;
}

// The oldest held connection has waited out its grace: one may be closed
// for room. The table is in accept order, so the front tells.
bool mayEvict(const Server& server, int64_t now) {
    return !server.pending.empty() &&
           now - server.pending.front()->acceptedAt >= server.settings.evictionGraceMs;
}

// Whether the next wait watches the listener, and if not, until when it
// need not: accepts rest after a failure, and at the cap until a held
// connection has waited out its grace.
bool listenerWanted(const Server& server, int64_t now, int64_t* until) {
    if (now < server.acceptResumesAt) {
        *until = server.acceptResumesAt;
        return false;
    }
    if (atCap(server) && !mayEvict(server, now)) {
        *until = server.pending.front()->acceptedAt + server.settings.evictionGraceMs;
        return false;
    }
    return true;
}

// How long the wait may last: until the first deadline or the time the
// listener is wanted again, or for long.
int waitTimeoutMs(const Server& server, int64_t now, int64_t listenerAt) {
    int64_t first = std::min(now + kLongestWaitMs, listenerAt);
    for (const auto& request : server.pending) first = std::min(first, request->deadline);
    return static_cast<int>(std::clamp<int64_t>(first - now, 0, kLongestWaitMs));
}

// --- The steps of one pass ------------------------------------------------

// Waits until the listener or a pending connection is ready or the first
// deadline comes. False after a failed wait (already paused for a retry).
bool waitForWork(Server& server) {
    const int64_t now = monotonicMilliseconds();
    int64_t listenerAt = now + kLongestWaitMs;
    const bool wanted = listenerWanted(server, now, &listenerAt);
    if (wanted != server.listenerWatched) {
        if (wanted) {
            server.listenerWatched = addWatchedSocket(server.watch, server.listener.get(), &server);
        } else {
            removeWatchedSocket(server.watch, server.listener.get());
            server.listenerWatched = false;
        }
    }
    server.readyKeys.clear();
    server.listenerReady = false;
    // With nothing else to watch, the accept itself is the wait.
    if (wanted && server.pending.empty()) {
        server.listenerReady = true;
        return true;
    }
    server.readyKeys.resize(server.maxPending + 1);
    int count =
        waitWatchedSockets(server.watch, waitTimeoutMs(server, now, listenerAt),
                           server.readyKeys.data(), static_cast<int>(server.readyKeys.size()));
    if (count < 0) {
        server.readyKeys.clear();
        printLine("waiting for requests failed with error %d\n", socketLastError());
        pauseMilliseconds(kRetryPauseMs);
        return false;
    }
    server.readyKeys.resize(static_cast<size_t>(count));
    return true;
}

// Reads every pending connection that the wait found ready; a request that
// completes is run to its end (or handed on) by the handler.
void readReadyRequests(Server& server) {
    for (void* key : server.readyKeys) {
        if (key == &server) {
            server.listenerReady = true;
            continue;
        }
        auto& request = *static_cast<PendingRequest*>(key);
        if (request.done) continue;
        holdDeadlines(server, request, receiveOnce(server, request, false));
    }
}

// Incomplete past its deadline: closed unanswered, as if the peer had closed it.
void expireDeadlines(Server& server) {
    const int64_t now = monotonicMilliseconds();
    for (auto& request : server.pending) {
        if (now >= request->deadline) request->done = true;
    }
}

// Closes what is done with, keeping the order of the rest. When a grown
// buffer goes, the requests that waited for room to grow are read again.
void dropFinishedRequests(Server& server) {
    size_t kept = 0;
    bool grownEnded = false;
    for (auto& request : server.pending) {
        if (!request->done) {
            server.pending[kept++] = std::move(request);
            continue;
        }
        watchRequest(server, *request, false);
        request->connection.reset();
        if (request->grown) {
            --server.grownCount;
            grownEnded = true;
        }
        if (request->buffer.size() > server.spareBuffer.size()) {
            server.spareBuffer.swap(request->buffer);
        }
    }
    server.pending.resize(kept);
    if (grownEnded) {
        for (auto& request : server.pending) {
            if (!request->stalled) continue;
            request->stalled = false;
            watchRequest(server, *request, true);
        }
    }
}

// At the cap: the connection to close for room, the oldest of the peer user
// who holds the most connections (of two who hold as many, the one whose
// oldest is older). Null while it has not waited out its grace; `notBefore`
// then says when it will have.
PendingRequest* chooseEviction(Server& server, int64_t now, int64_t* notBefore) {
    struct Holding {
        size_t count = 0;
        PendingRequest* oldest = nullptr;
    };
    std::map<std::string, Holding> held;
    for (auto& request : server.pending) {
        if (!request->userKnown) {
            request->user = server.settings.peerUser != nullptr
                                ? server.settings.peerUser(request->connection.get())
                                : loopbackPeerUser(request->connection.get());
            request->userKnown = true;
        }
        Holding& holding = held[request->user];
        ++holding.count;
        if (holding.oldest == nullptr) holding.oldest = request.get();
    }
    PendingRequest* chosen = nullptr;
    size_t most = 0;
    for (const auto& [user, holding] : held) {
        if (holding.count > most ||
            (holding.count == most && holding.oldest->acceptedAt < chosen->acceptedAt)) {
            most = holding.count;
            chosen = holding.oldest;
        }
    }
    if (chosen == nullptr) return nullptr;
    *notBefore = chosen->acceptedAt + server.settings.evictionGraceMs;
    return now >= *notBefore ? chosen : nullptr;
}

// At the cap, before a new connection is accepted: what has arrived on the
// held connections is read first, and only if that frees no place is one
// closed, by the rules of chooseEviction. False when there is no room yet:
// the listener then rests until the chosen one has waited out its grace.
bool makeRoomToAccept(Server& server) {
    if (!atCap(server)) return true;
    for (auto& request : server.pending) {
        if (request->done || request->stalled) continue;
        holdDeadlines(server, *request, receiveOnce(server, *request, true));
    }
    dropFinishedRequests(server);
    if (!atCap(server)) return true;
    const int64_t now = monotonicMilliseconds();
    int64_t notBefore = now;
    PendingRequest* evicted = chooseEviction(server, now, &notBefore);
    if (evicted == nullptr) {
        server.acceptResumesAt = notBefore;
        return false;
    }
    evicted->done = true;
    dropFinishedRequests(server);
    return true;
}

// A failed accept rests the listener for kAcceptBackoffMs while the held
// connections go on being served. Out of descriptors, the same failure
// comes at every try until a connection ends: one line tells the episode.
void restAccepts(Server& server, int error) {
    if (!server.acceptFailing || !isOutOfDescriptorsError(error)) {
        printLine(kAcceptFailedLine, error);
    }
    server.acceptFailing = isOutOfDescriptorsError(error);
    server.acceptResumesAt = monotonicMilliseconds() + kAcceptBackoffMs;
}

// Accepts one connection, making room first when the table is full, and
// reads the request that usually came with it. False when nothing was
// accepted.
bool acceptOne(Server& server) {
    if (!makeRoomToAccept(server)) return false;
    PeerAddress peer{};
    SocketOwner connection(acceptConnection(server.listener.get(), &peer));
    if (!connection.valid()) {
        restAccepts(server, socketLastError());
        return false;
    }
    server.acceptFailing = false;
    // A refused peer is closed here, without a byte read or sent.
    if (!server.filter(server.userData, peer)) return true;
    startRequest(server, connection);
    PendingRequest& newest = *server.pending.back();
    holdDeadlines(server, newest, receiveOnce(server, newest, true));
    // Watched only when its request did not come whole with it: the usual
    // request costs no change of the watched set.
    if (newest.done) {
        dropFinishedRequests(server);
    } else if (!newest.stalled) {
        watchRequest(server, newest, true);
    }
    return true;
}

// Accepts the connections that wait, up to kAcceptsPerPass: under a flood
// of connections a client's own waits behind fewer passes of the loop, each
// of which watches every held connection.
void acceptWaitingConnections(Server& server) {
    if (!server.listenerReady) return;
    for (int accepted = 0; accepted < kAcceptsPerPass && acceptOne(server); ++accepted) {
        // With nothing else held, the next connection is as quick to take
        // from the next wait: no look at the listener in between.
        if (server.pending.empty() || waitReadable(server.listener.get(), 0) != 1) return;
    }
}

}  // namespace

int runRequestServer(uint32_t bindAddress, uint16_t port, AcceptFilter filter,
                     RequestHandler handler, void* userData) {
    return runRequestServerWith(RequestServerSettings{}, bindAddress, port, filter, handler,
                                userData);
}

int runRequestServerWith(const RequestServerSettings& settings, uint32_t bindAddress, uint16_t port,
                         AcceptFilter filter, RequestHandler handler, void* userData) {
    if (int error = startSockets(); error != 0) {
        printLine("Error 2.0: WSAStartup failed\n");
        if (settings.failure != nullptr) {
            *settings.failure = RequestServerFailure{"start", "Error 2.0", error, port};
        }
        return 1;
    }
    Server server(settings, filter, handler, userData);
    server.maxPending = std::max<size_t>(settings.maxPendingRequests, 1);
    std::unique_ptr<SocketWatch, void (*)(SocketWatch*)> watch(createSocketWatch(),
                                                               destroySocketWatch);
    if (watch == nullptr) {
        printLine("waiting for requests failed with error %d\n", socketLastError());
        return 1;
    }
    server.watch = watch.get();
    if (!listenUntilUp(server, bindAddress, port)) {
        return settings.shouldStop != nullptr && settings.shouldStop(userData) ? 0 : 1;
    }
    printLine("Listening on port %d...\n", port);
    if (settings.onListening != nullptr) {
        settings.onListening(userData, boundPort(server.listener.get()));
    }

    // One wait covers the listening socket and every connection still
    // sending its request, so that a silent or slow client delays nobody.
    for (;;) {
        if (waitForWork(server)) {
            readReadyRequests(server);
            expireDeadlines(server);
            dropFinishedRequests(server);
            acceptWaitingConnections(server);
        }
        if (settings.shouldStop != nullptr && settings.shouldStop(userData)) return 0;
    }
}

std::string describeRequestServerFailure(const RequestServerFailure& failure) {
    if (failure.step == nullptr) return "";
    std::string text = "not serving: ";
    std::string step = failure.step;
    if (step == "bind" || step == "listen") {
        text += "port " + std::to_string(failure.port) + ": ";
    }
    // A taken port is the usual case and needs no more words than the error.
    if (step != "bind") text += step + " failed: ";
    text += socketErrorText(failure.error);
    text += " (";
    text += failure.line;
    text += ")";
    return text;
}
