#pragma once
// A raw TCP client on loopback.

#include <cstdint>
#include <string>

#include "protocol/protocol.h"

namespace testsupport {

// Connects to 127.0.0.1:`port`, from `sourceAddress` when given. -1 on failure.
int connectLoopback(uint16_t port, const char* sourceAddress = nullptr);

// Sends all of `bytes`; false on failure.
bool sendText(int fd, const std::string& bytes);

// Reads until the peer closes or `timeoutMs` passes without a byte. `closed`
// tells which.
std::string readUntilClose(int fd, int timeoutMs, bool* closed = nullptr);

// Connects to the service's port on 127.0.0.1, sends `request` and reads the
// reply until the service closes the connection.
std::string request(const std::string& request, int timeoutMs = 10000,
                    uint16_t port = kCommandPort);

// Waits until something accepts connections on 127.0.0.1:`port`.
bool waitForPort(uint16_t port, int timeoutMs);

}  // namespace testsupport
