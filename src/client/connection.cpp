#include "client/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

ServiceConnection::~ServiceConnection() {
    if (fd >= 0) close(fd);
}

int connectToService(ServiceConnection* connection) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    connection->fd = fd;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServicePort);
    inet_pton(AF_INET, kServiceAddress, &address.sin_addr);
    while (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int sendRequest(ServiceConnection* connection, const char* bytes, size_t count) {
    size_t sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL: a service that has gone away is an error to report,
        // not a SIGPIPE that ends the client silently.
        ssize_t n = send(connection->fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

long receiveReply(ServiceConnection* connection, char* buffer, size_t capacity, int* error) {
    for (;;) {
        ssize_t n = recv(connection->fd, buffer, capacity, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) {
            *error = errno;
            return -1;
        }
    }
}
