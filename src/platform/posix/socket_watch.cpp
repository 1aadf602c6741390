#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/socket.h"

struct SocketWatch {
    int epoll = -1;
    std::vector<epoll_event> events;
};

SocketWatch* createSocketWatch() {
    int descriptor = epoll_create1(EPOLL_CLOEXEC);
    if (descriptor < 0) return nullptr;
    auto* watch = new SocketWatch;
    watch->epoll = descriptor;
    return watch;
}

void destroySocketWatch(SocketWatch* watch) {
    if (watch == nullptr) return;
    close(watch->epoll);
    delete watch;
}

bool addWatchedSocket(SocketWatch* watch, SocketHandle socket, void* key) {
    // A hang-up or an error is ready too: the receive or accept then tells which.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = key;
    return epoll_ctl(watch->epoll, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

void removeWatchedSocket(SocketWatch* watch, SocketHandle socket) {
    epoll_ctl(watch->epoll, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

int waitWatchedSockets(SocketWatch* watch, int timeoutMs, void** keys, int capacity) {
    if (capacity <= 0) return 0;
    watch->events.resize(static_cast<size_t>(capacity));
    int n;
    do {
        n = epoll_wait(watch->epoll, watch->events.data(), capacity, timeoutMs);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) keys[i] = watch->events[static_cast<size_t>(i)].data.ptr;
    return n;
}
