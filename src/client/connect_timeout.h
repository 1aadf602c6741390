#pragma once
// How long vornickctl waits for its connection to the service. Connecting to
// a loopback address normally succeeds or is refused at once; it hangs only
// when the loopback interface is down, and the kernel's own retries would
// then take minutes before the client could say so.

#include "platform/socket.h"

constexpr int kConnectTimeoutSeconds = 5;

// True when `error`, a result of connectToService, means that the connection
// was not made within kConnectTimeoutSeconds.
inline bool isConnectTimeout(int error) {
    return isTimeoutError(error);
}
