/*
 * Repeats sendBytes after partial sends until everything is taken or a call returns zero or less;
 * a result below length means it stopped early.
 */
#include "platform/socket.h"

int sendAll(SocketHandle connection, const char* bytes, int length, int flags) {
    int sent = 0;
    while (sent < length) {
        long n = sendBytes(connection, bytes + sent, static_cast<size_t>(length - sent), flags);
        if (n <= 0) {
            break;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}
