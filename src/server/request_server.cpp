#include "server/request_server.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "protocol/numbered_lines.h"

namespace {

constexpr int kRetryPauseMs = 500;
// Longest single wait while nothing has a deadline: the stop check and the
// journal's held-back repeats get a turn at least this often.
constexpr int kLongestWaitMs = 24 * 3600 * 1000;

// A connection whose request is still coming in.
struct PendingRequest {
    SocketOwner connection;
    std::vector<char> buffer;
    size_t held = 0;
    int64_t deadline = 0;
    bool done = false;  // handled, closed by the peer, failed, expired or evicted
};

struct Server {
    const RequestServerSettings& settings;
    AcceptFilter filter;
    RequestHandler handler;
    void* userData;
    SocketOwner listener;
    // In the order they were accepted.
    std::vector<std::unique_ptr<PendingRequest>> pending;
    // The largest receive buffer of a finished connection, kept for the next
    // one: a buffer grown for a long request is not grown again step by step.
    std::vector<char> spareBuffer;
    // What the last wait found: the listener first, then pending[i] at i + 1.
    std::vector<SocketHandle> watched;
    std::unique_ptr<bool[]> ready;
    size_t maxPending = 1;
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

void startRequest(Server& server, SocketOwner& connection) {
    auto request = std::make_unique<PendingRequest>();
    request->connection.reset(connection.release());
    // Replies are small or streamed; a client that stops reading them must
    // not hold a sender for longer than this.
    setSendTimeout(request->connection.get(), server.settings.replyStallMs);
    if (server.spareBuffer.empty()) {
        request->buffer.resize(kInitialReceiveCapacity);
    } else {
        request->buffer.swap(server.spareBuffer);
    }
    request->deadline = monotonicMilliseconds() + server.settings.requestDeadlineMs;
    server.pending.push_back(std::move(request));
}

// One receive on a connection that is ready, then the handler, which runs
// a complete request's command inside the call. Marks the request done when
// the connection is done with: the request was handled, the peer closed,
// the receive failed or the request outgrew its limit. Returns the time the
// handler took.
int64_t receiveOnce(Server& server, PendingRequest& request, bool ifReady) {
    const size_t limit = server.settings.maxRequestBytes;
    size_t capacity = request.buffer.size();
    // Grow before the receive so that at least half the buffer is free, but
    // never past the request limit.
    if (capacity < 2 * request.held && capacity < limit) {
        capacity = std::min(capacity * 2, limit);
        request.buffer.resize(capacity);
    }
    if (request.held >= limit) {
        request.done = true;  // too large without completing: dropped unanswered
        return 0;
    }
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
    int64_t start = monotonicMilliseconds();
    request.done = server.handler(server.userData, request.buffer.data(),
                                  static_cast<int>(request.held), request.connection);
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

// How long the wait may last: until the first deadline, or for long.
int waitTimeoutMs(const Server& server) {
    int64_t first = monotonicMilliseconds() + kLongestWaitMs;
    for (const auto& request : server.pending) first = std::min(first, request->deadline);
    return static_cast<int>(
        std::clamp<int64_t>(first - monotonicMilliseconds(), 0, kLongestWaitMs));
}

// --- The steps of one pass ------------------------------------------------

// Waits until the listener or a pending connection is ready or the first
// deadline comes. False after a failed wait (already paused for a retry).
bool waitForWork(Server& server) {
    server.watched.clear();
    server.watched.push_back(server.listener.get());
    for (const auto& request : server.pending) server.watched.push_back(request->connection.get());
    std::fill(server.ready.get(), server.ready.get() + server.watched.size(), false);
    // With nothing else to watch, the accept itself is the wait.
    if (server.watched.size() == 1) {
        server.ready[0] = true;
        return true;
    }
    int count = waitReadableMany(server.watched.data(), server.watched.size(),
                                 waitTimeoutMs(server), server.ready.get());
    if (count < 0) {
        printLine("waiting for requests failed with error %d\n", socketLastError());
        pauseMilliseconds(kRetryPauseMs);
        return false;
    }
    return true;
}

// Reads every pending connection that the wait found ready; a request that
// completes is run to its end (or handed on) by the handler.
void readReadyRequests(Server& server) {
    // The wait saw the connections pending before it; none is added here.
    const size_t count = server.watched.size() - 1;
    for (size_t i = 0; i < count; ++i) {
        if (!server.ready[i + 1]) continue;
        PendingRequest& request = *server.pending[i];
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

// Closes what is done with, keeping the order of the rest.
void dropFinishedRequests(Server& server) {
    size_t kept = 0;
    for (auto& request : server.pending) {
        if (!request->done) {
            server.pending[kept++] = std::move(request);
            continue;
        }
        request->connection.reset();
        if (request->buffer.size() > server.spareBuffer.size()) {
            server.spareBuffer.swap(request->buffer);
        }
    }
    server.pending.resize(kept);
}

// Accepts the connection that waits, making room first when the table is
// full, and reads the request that usually came with it.
void acceptWaitingConnection(Server& server) {
    if (!server.ready[0]) return;
    PeerAddress peer{};
    SocketOwner connection(acceptConnection(server.listener.get(), &peer));
    if (!connection.valid()) {
        printLine(kAcceptFailedLine, socketLastError());
        pauseMilliseconds(kRetryPauseMs);
        return;
    }
    // A refused peer is closed here, without a byte read or sent.
    if (!server.filter(server.userData, peer)) return;
    if (server.pending.size() >= server.maxPending) {
        // Every pending connection is still short of a complete request:
        // the one that has had the longest goes.
        server.pending.front()->done = true;
        dropFinishedRequests(server);
    }
    startRequest(server, connection);
    PendingRequest& newest = *server.pending.back();
    holdDeadlines(server, newest, receiveOnce(server, newest, true));
    if (newest.done) dropFinishedRequests(server);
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
    Server server{settings, filter, handler, userData, SocketOwner(), {}, {}, {}, nullptr};
    server.maxPending = std::max<size_t>(settings.maxPendingRequests, 1);
    server.ready.reset(new bool[server.maxPending + 1]);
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
            acceptWaitingConnection(server);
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
