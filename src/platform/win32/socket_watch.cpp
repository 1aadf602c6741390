// The watched set is a list of the service's own; each wait hands the whole
// set to select() (socket_poll.cpp), which Winsock offers for any socket.

#include <winsock2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/socket.h"

struct SocketWatch {
    std::vector<SocketHandle> sockets;
    std::vector<void*> keys;
    std::unique_ptr<bool[]> ready;
    size_t readyCapacity = 0;
};

SocketWatch* createSocketWatch() {
    return new SocketWatch;
}

void destroySocketWatch(SocketWatch* watch) {
    delete watch;
}

bool addWatchedSocket(SocketWatch* watch, SocketHandle socket, void* key) {
    watch->sockets.push_back(socket);
    watch->keys.push_back(key);
    return true;
}

void removeWatchedSocket(SocketWatch* watch, SocketHandle socket) {
    auto found = std::find(watch->sockets.begin(), watch->sockets.end(), socket);
    if (found == watch->sockets.end()) return;
    size_t index = static_cast<size_t>(found - watch->sockets.begin());
    watch->sockets.erase(found);
    watch->keys.erase(watch->keys.begin() + static_cast<long>(index));
}

int waitWatchedSockets(SocketWatch* watch, int timeoutMs, void** keys, int capacity) {
    const size_t count = watch->sockets.size();
    if (watch->readyCapacity < count) {
        watch->ready.reset(new bool[count]);
        watch->readyCapacity = count;
    }
    int n = waitReadableMany(watch->sockets.data(), count, timeoutMs, watch->ready.get());
    if (n <= 0) return n;
    int filled = 0;
    for (size_t i = 0; i < count && filled < capacity; ++i) {
        if (watch->ready[i]) keys[filled++] = watch->keys[i];
    }
    return filled;
}
