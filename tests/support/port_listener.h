#pragma once
// A raw listener of the test's own on a loopback port (the service's by
// default): it holds the port, so that nothing else answers there, and shows
// whether a client connected at all.

#include <cstdint>
#include <vector>

#include "protocol/protocol.h"

namespace testsupport {

class PortListener {
public:
    explicit PortListener(uint16_t port = kCommandPort, int backlog = 5);
    ~PortListener();
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;

    // False when the port could not be bound or listened on.
    bool listening() const { return listening_; }

    // Accepts and closes one connection that is already waiting; false when
    // none is.
    bool connected() const;

    // Opens `count` connections that are never accepted, so that a listener
    // with a backlog of 0 has its queue full: the kernel then drops further
    // connection attempts silently. They close with the listener.
    void fillBacklog(int count);

private:
    int fd_ = -1;
    uint16_t port_;
    bool listening_ = false;
    std::vector<int> fillers_;
};

}  // namespace testsupport
