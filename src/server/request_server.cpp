#include "server/request_server.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

constexpr int kRetryPauseMs = 500;

}  // namespace

int runRequestServer(uint32_t bindAddress, uint16_t port, AcceptFilter filter,
                     RequestHandler handler, void* userData) {
    return runRequestServerWith(RequestServerSettings{}, bindAddress, port, filter, handler,
                                userData);
}

int runRequestServerWith(const RequestServerSettings& settings, uint32_t bindAddress, uint16_t port,
                         AcceptFilter filter, RequestHandler handler, void* userData) {
    if (startSockets() != 0) {
        printLine("Error 2.0: WSAStartup failed\n");
        return 1;
    }

    // One receive buffer for the server's whole life: it only grows, and its
    // capacity carries over from one connection to the next.
    size_t capacity = kInitialReceiveCapacity;
    std::vector<char> buffer(capacity);

    SocketOwner listener(createStreamSocket());
    if (!listener.valid()) {
        printLine("ERROR 2.1: socket failed with error %d\n", socketLastError());
        return 1;
    }
    setReuseAddress(listener.get());
    if (!bindSocket(listener.get(), bindAddress, port)) {
        printLine("ERROR 2.2: bind failed with error %d\n", socketLastError());
        return 1;
    }
    printLine("Listening on port %d...\n", port);

    bool announced = false;
    for (;;) {
        // Listening is (re)entered before every accept.
        if (!listenSocket(listener.get(), kListenBacklog)) {
            printLine("ERROR 2.3: listen failed with error %d\n", socketLastError());
            pauseMilliseconds(kRetryPauseMs);
            continue;
        }
        if (!announced && settings.onListening != nullptr) {
            settings.onListening(userData, boundPort(listener.get()));
        }
        announced = true;
        PeerAddress peer{};
        SocketOwner connection(acceptConnection(listener.get(), &peer));
        if (!connection.valid()) {
            printLine("ERROR 2.4: accept failed with error %d\n", socketLastError());
            pauseMilliseconds(kRetryPauseMs);
            continue;
        }
        if (!filter(userData, peer)) continue;

        size_t held = 0;
        bool complete = false;
        while (!complete) {
            // Grow before the receive so that at least half the buffer is free,
            // but never past the request limit.
            if (capacity < 2 * held && capacity < settings.maxRequestBytes) {
                capacity = std::min(capacity * 2, settings.maxRequestBytes);
                buffer.resize(capacity);
            }
            if (held >= settings.maxRequestBytes) {
                break;  // too large without completing: dropped unanswered
            }
            if (settings.onReceive != nullptr) {
                settings.onReceive(userData, capacity, held);
            }
            int ready = waitReadable(connection.get(), settings.idleTimeoutMs);
            if (ready == 0) {
                break;  // idle too long: treated as if the peer had closed
            }
            long received =
                ready < 0 ? -1
                          : receiveBytes(connection.get(), buffer.data() + held, capacity - held);
            if (received == 0) {
                break;
            }
            if (received < 0) {
                printLine("ERROR 2.5: recv failed with error %d\n", socketLastError());
                break;
            }
            held += static_cast<size_t>(received);
            complete = handler(userData, buffer.data(), static_cast<int>(held), connection.get());
        }
        connection.reset();

        if (settings.shouldStop != nullptr && settings.shouldStop(userData)) return 0;
    }
}
