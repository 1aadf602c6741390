#include "client/connection.h"

int connectToService(ServiceConnection* connection) {
    int error = startSockets();
    if (error != 0) return error;
    connection->socket.reset(connectStreamSocket(loopbackAddress(), kServicePort,
                                                 kConnectTimeoutSeconds * 1000, &error));
    return connection->socket.valid() ? 0 : error;
}

int sendRequest(ServiceConnection* connection, const char* bytes, size_t count) {
    // A service that has gone away is an error to report, not a signal that
    // ends the client silently: the platform's sends never raise one.
    int length = static_cast<int>(count);
    if (sendAll(connection->socket.get(), bytes, length, 0) == length) return 0;
    return socketLastError();
}

long receiveReply(ServiceConnection* connection, char* buffer, size_t capacity, int* error) {
    long n = receiveBytes(connection->socket.get(), buffer, capacity);
    if (n < 0) *error = socketLastError();
    return n;
}
