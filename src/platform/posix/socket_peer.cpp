// What the request server asks of a connection beyond its bytes: has its
// peer gone, and which user holds the other end. The user comes from the
// kernel's socket table through sock_diag (the same table `ss -e` reads):
// one request for the one socket whose local address is the peer's and
// whose remote address is the service's end of the connection.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/socket.h"

namespace {

int fd(SocketHandle socket) {
    return static_cast<int>(socket);
}

// One netlink socket for the lookups, opened at the first one and kept:
// the request server asks from its one thread, often many times in a row.
int diagnosticsSocket() {
    static int socketFd = -1;
    if (socketFd < 0) {
        socketFd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        // The kernel answers at once; the bound only keeps a lookup that
        // somehow gets no answer from stopping the server.
        timeval bound{0, 200 * 1000};
        if (socketFd >= 0) setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    return socketFd;
}

bool addressesOf(int descriptor, sockaddr_in* local, sockaddr_in* remote) {
    socklen_t length = sizeof *local;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(local), &length) != 0) return false;
    length = sizeof *remote;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(remote), &length) != 0) return false;
    return local->sin_family == AF_INET && remote->sin_family == AF_INET;
}

}  // namespace

bool isOutOfDescriptorsError(int error) {
    return error == EMFILE || error == ENFILE;
}

bool peerHasClosed(SocketHandle socket) {
    pollfd state{fd(socket), static_cast<short>(POLLIN | POLLRDHUP), 0};
    int n;
    do {
        n = poll(&state, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n < 0;
    if ((state.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0) return true;
    char byte;
    ssize_t got = recv(fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string loopbackPeerUser(SocketHandle connection) {
    sockaddr_in local{};
    sockaddr_in remote{};
    if (!addressesOf(fd(connection), &local, &remote)) return "";
    int diag = diagnosticsSocket();
    if (diag < 0) return "";

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    static unsigned sequence = 0;
    message.header.nlmsg_seq = ++sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its own end is the connection's remote address.
    message.request.id.idiag_sport = remote.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return "";

    // The answer to an exact lookup is one message: the socket's record or
    // an error (ENOENT once the peer has gone). Answers to earlier lookups
    // that came too late are skipped by their sequence number.
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        ssize_t got;
        do {
            got = recv(diag, answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return "";
        for (auto* header = reinterpret_cast<nlmsghdr*>(answer);
             NLMSG_OK(header, static_cast<unsigned>(got)); header = NLMSG_NEXT(header, got)) {
            if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                return "";
            }
            auto* record = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            return std::to_string(record->idiag_uid);
        }
    }
}

unsigned long raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<unsigned long>(limit.rlim_cur);
}
