/* Round trips to a loopback line server, one connection per request as the
 * service's clients make them: connect, send the request, read until the
 * server closes. Prints the median and the 99th percentile in microseconds.
 *
 * usage: rtt_client PORT REQUEST COUNT [MAX_SECONDS [WARMUP]]
 * REQUEST is sent followed by CR LF CR LF. The first WARMUP round trips
 * (default 50) warm up and are not counted; the run stops early after
 * MAX_SECONDS (default 10). */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int compare(const void* a, const void* b) {
    double x = *(const double*)a;
    double y = *(const double*)b;
    return (x > y) - (x < y);
}

/* One round trip; its time in seconds, or a negative value on failure. */
static double roundTrip(const struct sockaddr_in* address, const char* request, size_t length) {
    double start = now();
    int connection = socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0) return -1;
    double result = -1;
    if (connect(connection, (const struct sockaddr*)address, sizeof *address) == 0 &&
        send(connection, request, length, MSG_NOSIGNAL) == (ssize_t)length) {
        char reply[4096];
        size_t held = 0;
        ssize_t got;
        while ((got = recv(connection, reply, sizeof reply, 0)) > 0) held += (size_t)got;
        if (got == 0 && held > 0) result = now() - start;
    }
    close(connection);
    return result;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s PORT REQUEST COUNT [MAX_SECONDS [WARMUP]]\n", argv[0]);
        return 2;
    }
    char request[512];
    int length = snprintf(request, sizeof request, "%s\r\n\r\n", argv[2]);
    if (length < 0 || (size_t)length >= sizeof request) return 2;
    int count = atoi(argv[3]);
    double maxSeconds = argc >= 5 ? atof(argv[4]) : 10.0;
    int warmup = argc == 6 ? atoi(argv[5]) : 50;
    if (count < 1) return 2;

    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    for (int i = 0; i < warmup; ++i) {
        if (roundTrip(&address, request, (size_t)length) < 0) {
            fprintf(stderr, "round trip to port %s failed\n", argv[1]);
            return 1;
        }
    }

    double* times = malloc(sizeof(double) * (size_t)count);
    if (times == NULL) return 1;
    int done = 0;
    double deadline = now() + maxSeconds;
    while (done < count && now() < deadline) {
        double t = roundTrip(&address, request, (size_t)length);
        if (t < 0) {
            fprintf(stderr, "round trip to port %s failed\n", argv[1]);
            return 1;
        }
        times[done++] = t;
    }
    qsort(times, (size_t)done, sizeof(double), compare);
    printf("%.1f %.1f %d\n", times[done / 2] * 1e6, times[(done * 99) / 100] * 1e6, done);
    free(times);
    return 0;
}
