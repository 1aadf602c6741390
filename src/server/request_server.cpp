#include "server/request_server.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

constexpr int kRetryPauseMs = 500;

int64_t nowMs() {
    static const int64_t frequency = counterFrequency();
    int64_t counter = counterValue();
    // In two steps, so that a nanosecond counter cannot overflow.
    return counter / frequency * 1000 + counter % frequency * 1000 / frequency;
}

// A connection whose request is still coming in.
struct PendingRequest {
    SocketOwner connection;
    std::vector<char> buffer;
    size_t held = 0;
    int64_t deadline = 0;
};

struct Server {
    const RequestServerSettings& settings;
    RequestHandler handler;
    void* userData;
    // In the order they were accepted.
    std::vector<std::unique_ptr<PendingRequest>> pending;
    // The largest receive buffer of a finished connection, kept for the next
    // one: a buffer grown for a long request is not grown again step by step.
    std::vector<char> spareBuffer;
};

int failSetup(const RequestServerSettings& settings, const char* step, const char* line, int error,
              uint16_t port) {
    if (settings.failure != nullptr) {
        *settings.failure = RequestServerFailure{step, line, error, port};
    }
    return 1;
}

void startRequest(Server& server, SocketHandle connection) {
    auto request = std::make_unique<PendingRequest>();
    request->connection.reset(connection);
    if (server.spareBuffer.empty()) {
        request->buffer.resize(kInitialReceiveCapacity);
    } else {
        request->buffer.swap(server.spareBuffer);
    }
    request->deadline = nowMs() + server.settings.requestDeadlineMs;
    server.pending.push_back(std::move(request));
}

void finishRequest(Server& server, PendingRequest& request) {
    request.connection.reset();
    if (request.buffer.size() > server.spareBuffer.size()) {
        server.spareBuffer.swap(request.buffer);
    }
}

// One receive on a connection that is ready, then the handler. True when the
// connection is done with: the request was handled, the peer closed, the
// receive failed or the request outgrew its limit. `handlerMs` gets the time
// the handler took.
bool receiveOnce(Server& server, PendingRequest& request, int64_t& handlerMs,
                 bool ifReady = false) {
    handlerMs = 0;
    const size_t limit = server.settings.maxRequestBytes;
    size_t capacity = request.buffer.size();
    // Grow before the receive so that at least half the buffer is free, but
    // never past the request limit.
    if (capacity < 2 * request.held && capacity < limit) {
        capacity = std::min(capacity * 2, limit);
        request.buffer.resize(capacity);
    }
    if (request.held >= limit) {
        return true;  // too large without completing: dropped unanswered
    }
    if (server.settings.onReceive != nullptr) {
        server.settings.onReceive(server.userData, capacity, request.held);
    }
    char* free = request.buffer.data() + request.held;
    long received =
        ifReady ? receiveBytesIfReady(request.connection.get(), free, capacity - request.held)
                : receiveBytes(request.connection.get(), free, capacity - request.held);
    if (received == kNothingYet) {
        return false;
    }
    if (received == 0) {
        return true;
    }
    if (received < 0) {
        printLine("ERROR 2.5: recv failed with error %d\n", socketLastError());
        return true;
    }
    request.held += static_cast<size_t>(received);
    int64_t start = nowMs();
    // A complete request's command runs to its end inside this call.
    bool complete = server.handler(server.userData, request.buffer.data(),
                                   static_cast<int>(request.held), request.connection.get());
    handlerMs = nowMs() - start;
    return complete;
}

// No deadline runs while a command runs: the other connections could not be
// read meanwhile. Moves every deadline but that of the request at `handled`
// on by the time its handler took.
void holdDeadlines(Server& server, size_t handled, int64_t handlerMs) {
    if (handlerMs == 0) return;
    for (size_t j = 0; j < server.pending.size(); ++j) {
        if (j != handled) server.pending[j]->deadline += handlerMs;
    }
}

// How long the wait may last: until the first deadline, or for ever.
int waitTimeoutMs(const Server& server) {
    if (server.pending.empty()) return -1;
    int64_t now = nowMs();
    int64_t first = server.pending.front()->deadline;
    for (const auto& request : server.pending) first = std::min(first, request->deadline);
    return static_cast<int>(std::clamp<int64_t>(first - now, 0, 24 * 3600 * 1000));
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
        return failSetup(settings, "start", "Error 2.0", error, port);
    }

    SocketOwner listener(createStreamSocket());
    if (!listener.valid()) {
        int error = socketLastError();
        printLine("ERROR 2.1: socket failed with error %d\n", error);
        return failSetup(settings, "socket", "ERROR 2.1", error, port);
    }
    setReuseAddress(listener.get());
    if (!bindSocket(listener.get(), bindAddress, port)) {
        int error = socketLastError();
        printLine("ERROR 2.2: bind failed with error %d\n", error);
        return failSetup(settings, "bind", "ERROR 2.2", error, port);
    }
    // Listening once, before the line that tells clients they may connect. A
    // socket that cannot listen serves nobody: that is a set-up failure too.
    if (!listenSocket(listener.get(), kMaxListenBacklog)) {
        int error = socketLastError();
        printLine("ERROR 2.3: listen failed with error %d\n", error);
        return failSetup(settings, "listen", "ERROR 2.3", error, port);
    }
    printLine("Listening on port %d...\n", port);
    if (settings.onListening != nullptr) {
        settings.onListening(userData, boundPort(listener.get()));
    }

    // One wait covers the listening socket and every connection still sending
    // its request, so that a silent or slow client delays nobody else. Each
    // request that completes is handled to its end before the wait goes on:
    // one command at a time, as before.
    Server server{settings, handler, userData, {}, {}};
    std::vector<SocketHandle> waiting;
    std::unique_ptr<bool[]> ready(new bool[kMaxPendingRequests + 1]);
    for (;;) {
        // With no room left, new clients wait in the listen backlog.
        const bool room = server.pending.size() < kMaxPendingRequests;
        waiting.clear();
        if (room) waiting.push_back(listener.get());
        for (const auto& request : server.pending) waiting.push_back(request->connection.get());
        std::fill(ready.get(), ready.get() + waiting.size(), false);

        // With nothing else to watch, the accept itself is the wait.
        int readyCount = 1;
        if (waiting.size() == 1 && room) {
            ready[0] = true;
        } else {
            readyCount = waitReadableMany(waiting.data(), waiting.size(), waitTimeoutMs(server),
                                          ready.get());
        }
        if (readyCount < 0) {
            printLine("waiting for requests failed with error %d\n", socketLastError());
            pauseMilliseconds(kRetryPauseMs);
            continue;
        }

        const size_t firstRequest = room ? 1 : 0;
        std::vector<bool> done(server.pending.size(), false);
        for (size_t i = 0; i < server.pending.size(); ++i) {
            if (!ready[firstRequest + i]) continue;
            int64_t handlerMs = 0;
            done[i] = receiveOnce(server, *server.pending[i], handlerMs);
            holdDeadlines(server, i, handlerMs);
        }
        // Incomplete past its deadline: closed unanswered, as if the peer
        // had closed it.
        const int64_t now = nowMs();
        for (size_t i = 0; i < server.pending.size(); ++i) {
            if (now >= server.pending[i]->deadline) done[i] = true;
        }
        size_t kept = 0;
        for (size_t i = 0; i < server.pending.size(); ++i) {
            if (done[i]) {
                finishRequest(server, *server.pending[i]);
            } else {
                server.pending[kept++] = std::move(server.pending[i]);
            }
        }
        server.pending.resize(kept);

        if (room && ready[0]) {
            PeerAddress peer{};
            SocketOwner connection(acceptConnection(listener.get(), &peer));
            if (!connection.valid()) {
                printLine("ERROR 2.4: accept failed with error %d\n", socketLastError());
                pauseMilliseconds(kRetryPauseMs);
            } else if (filter(userData, peer)) {
                startRequest(server, connection.release());
                // A client usually sends its request with the connection:
                // read it at once instead of after another wait.
                int64_t handlerMs = 0;
                size_t newest = server.pending.size() - 1;
                bool done = receiveOnce(server, *server.pending[newest], handlerMs, true);
                holdDeadlines(server, newest, handlerMs);
                if (done) {
                    finishRequest(server, *server.pending.back());
                    server.pending.pop_back();
                }
            }
            // A refused peer is closed here, without a byte read or sent.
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
