/* The least a loopback line server can do, as the yardstick for the
 * service's round trip: accept one connection at a time, read until the
 * request's empty line, answer with one send, close.
 *
 * usage: minimal_server PORT REPLY
 * REPLY is sent as given followed by CR LF CR LF. */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT REPLY\n", argv[0]);
        return 2;
    }
    char reply[512];
    int replyLength = snprintf(reply, sizeof reply, "%s\r\n\r\n", argv[2]);
    if (replyLength < 0 || (size_t)replyLength >= sizeof reply) return 2;

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        perror("bind/listen");
        return 1;
    }
    printf("Listening on port %s...\n", argv[1]);
    fflush(stdout);

    for (;;) {
        int connection = accept(listener, NULL, NULL);
        if (connection < 0) continue;
        char request[4096];
        size_t held = 0;
        while (held < sizeof request) {
            ssize_t got = recv(connection, request + held, sizeof request - held, 0);
            if (got <= 0) break;
            held += (size_t)got;
            if (held >= 4 && memcmp(request + held - 4, "\r\n\r\n", 4) == 0) {
                send(connection, reply, (size_t)replyLength, MSG_NOSIGNAL);
                break;
            }
        }
        close(connection);
    }
}
