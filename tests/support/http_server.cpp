/*
 * Runs scripted HTTP servers and a relaying proxy on loopback sockets, so that tests can provoke
 * cuts, stalls, resets, refused ranges and slow bodies at exact byte counts. LoopbackService owns
 * the listening socket, the accept thread and the wake pipe; it hands each accepted descriptor to
 * a callback, which must close it on every path. The server's callback reads the head, copies the
 * matching route under the lock, then sends the answer without the lock; the proxy's callback
 * rewrites the request and copies the origin's bytes back. Both Impl types declare their service
 * last, so it starts after the state its threads use and is stopped before that state goes.
 * UnansweredPort stands apart: it has no thread and only keeps a listen queue full.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace testsupport {
namespace {

constexpr size_t kMaxRequestHead = 64 * 1024;
// Applies to a single wait, not to a whole request: a peer that sends or takes a few bytes every
// four seconds is never timed out.
constexpr int kRequestTimeoutMs = 5000;
// A bound on the whole drain in closeGracefully, however often the peer sends more.
constexpr int kDrainTimeoutMs = 2000;

// A listening socket on 127.0.0.1 and one thread that serves its connections
// one after the other. Every wait also watches a wake pipe, so the owner can
// stop the thread at any point: in accept, in a slow body, in a relay.
class LoopbackService {
public:
    explicit LoopbackService(std::function<void(int)> serve, bool concurrent = false)
        : serve_(std::move(serve)), concurrent_(concurrent) {
        // Any failed step below returns with port_ still 0 and no thread started. The destructor
        // copes with that state, since it checks each descriptor and whether the thread is
        // joinable.
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port; getsockname then reads the choice back into the
        // same structure.
        local.sin_port = 0;
        socklen_t length = sizeof(local);
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            listen(listen_, 16) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0) {
            return;
        }
        port_ = ntohs(local.sin_port);
        // Started last, because run() uses the listening socket and the wake pipe as soon as it
        // begins.
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackService() {
        // Set before the byte is written, so a thread woken by the pipe, or just about to poll,
        // finds the stop already in place.
        stopping_ = true;
        if (wake_[1] >= 0) {
            char byte = 1;
            ssize_t ignored = write(wake_[1], &byte, 1);
            (void)ignored;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        // Every connection's thread sees the stop in its next wait.
        std::unique_lock<std::mutex> guard(activeLock_);
        // The accept thread has been joined by now, so active_ can only fall. The descriptors are
        // closed after this wait because connection threads still poll the wake pipe until they
        // finish.
        activeDone_.wait(guard, [this] { return active_ == 0; });
        guard.unlock();
        for (int fd : {listen_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
    }

    uint16_t port() const { return port_; }

    // 1 when `fd` is ready for `events`, 0 after `timeoutMs`, -1 when the
    // service is stopping or poll failed.
    int waitFor(int fd, short events, int timeoutMs) const {
        // The wake pipe is polled beside the caller's descriptor. Its byte is not read by anyone,
        // so it stays readable and wakes every waiting thread, not just the first.
        pollfd fds[2] = {{fd, events, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            if (stopping_) return -1;
            int n = poll(fds, 2, timeoutMs);
            // An interrupted poll starts again with the full timeout, so signals can lengthen a
            // wait.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || stopping_ || (fds[1].revents & POLLIN)) return -1;
            // A hang-up or socket error also counts as ready; the caller's next recv or send then
            // reports it.
            return n == 0 ? 0 : 1;
        }
    }

    // Keeps the connection open, sending nothing, until the peer closes it or
    // the service stops.
    void hold(int fd) const {
        char chunk[4096];
        // Whatever the peer sends is read and dropped, so that its close shows up as a recv of 0.
        // The wait has no timeout: only the peer or a stop ends it.
        while (waitFor(fd, POLLIN, -1) == 1 && recv(fd, chunk, sizeof(chunk), 0) > 0) {}
        close(fd);
    }

    // A pause that ends early, with false, when the service stops.
    bool pause(int milliseconds) const {
        if (milliseconds <= 0) return !stopping_;
        // Only the wake pipe is watched, so a result of 0 means that the full time passed without
        // a stop.
        return waitFor(wake_[0], POLLIN, milliseconds) == 0;
    }

    // Sends everything or returns false on a timeout, an error or a stop; part of the data may
    // have gone out by then. The descriptor stays open for the caller to close.
    bool sendAll(int fd, const char* bytes, size_t length) const {
        while (length > 0) {
            if (waitFor(fd, POLLOUT, kRequestTimeoutMs) != 1) return false;
            // MSG_DONTWAIT keeps a large write from blocking inside send, where the wake pipe
            // could not interrupt it. MSG_NOSIGNAL turns a write to a closed peer into an error
            // instead of a SIGPIPE that would end the test program.
            ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    // Reads up to and including the blank line that ends the request head.
    bool readHead(int fd, std::string& head) const {
        head.clear();
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            // The size is checked before each read, so the buffer can pass the limit by at most
            // one chunk of 4096 bytes.
            if (head.size() > kMaxRequestHead || waitFor(fd, POLLIN, kRequestTimeoutMs) != 1)
                return false;
            ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) return false;
            head.append(chunk, static_cast<size_t>(n));
            // A request head is text: a TLS handshake or other binary
            // greeting is refused at once rather than waited out.
            if (std::any_of(head.begin(), head.end(), [](char c) {
                    return static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n' &&
                           c != '\t';
                })) {
                return false;
            }
        }
        // Bytes received after the blank line are dropped, so a request body does not reach the
        // callers.
        head.resize(head.find("\r\n\r\n") + 4);
        return true;
    }

    // Ends the response with a FIN and lets the client read it all before the
    // descriptor goes: closing with unread input would reset the connection.
    void closeGracefully(int fd) const {
        shutdown(fd, SHUT_WR);
        char chunk[4096];
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
        // The 100 ms slices let the deadline be checked while the peer is quiet. A slice that runs
        // out gives 0, recv then reports EAGAIN, and the loop goes on until the peer closes, the
        // deadline passes or the service stops.
        while (std::chrono::steady_clock::now() < deadline && waitFor(fd, POLLIN, 100) >= 0) {
            ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        }
        close(fd);
    }

private:
    void run() {
        // Without `concurrent` the callback runs on this thread, so a connection that is held or
        // stalled keeps later ones waiting in the listen queue until it ends.
        while (waitFor(listen_, POLLIN, -1) == 1) {
            int connection = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            if (concurrent_) {
                // Detached, and counted so that the destructor waits for
                // them: a test that ends its process with exit() leaves no
                // finished thread unjoined behind.
                std::lock_guard<std::mutex> guard(activeLock_);
                // Counted before the thread exists, so the destructor cannot find 0 while a
                // connection is about to be served.
                ++active_;
                std::thread([this, connection] {
                    serve_(connection);
                    std::lock_guard<std::mutex> done(activeLock_);
                    --active_;
                    // Notified with the lock still held: the destructor cannot leave its wait, and
                    // destroy the condition variable, until this thread has let go of the lock.
                    activeDone_.notify_all();
                }).detach();
            } else {
                serve_(connection);
            }
        }
    }

    std::function<void(int)> serve_;
    bool concurrent_ = false;
    std::mutex activeLock_;
    std::condition_variable activeDone_;
    size_t active_ = 0;  // connections being served on threads of their own
    int listen_ = -1;
    // Read end, then write end; the destructor writes one byte to it as the stop signal.
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string firstLine(const std::string& head) {
    return head.substr(0, head.find("\r\n"));
}

// "GET /x HTTP/1.1" -> "/x"; empty when the line has no target.
std::string requestTarget(const std::string& line) {
    size_t first = line.find(' ');
    if (first == std::string::npos) return "";
    size_t second = line.find(' ', first + 1);
    return line.substr(first + 1,
                       second == std::string::npos ? std::string::npos : second - first - 1);
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        default:
            return "Status";
    }
}

// A null contentLength leaves the header out, and the end of the body is then marked by the close
// alone. Each line in extraHeaders must bring its own "\r\n".
std::string responseHead(int status, const std::string& extraHeaders, const size_t* contentLength) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    if (contentLength != nullptr)
        head += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    head += extraHeaders;
    head += "Connection: close\r\n\r\n";
    return head;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t length = strlen(prefix);
    return text.size() >= length && strncasecmp(text.c_str(), prefix, length) == 0;
}

// The value of header `name` (with its colon) in a request head; empty when absent.
std::string headerIn(const std::string& head, const char* name) {
    // Starts at the end of the request line, and each round looks at the line after `position`.
    // Names are compared only at the start of a line, so a search for "Range:" does not match
    // "If-Range: ...". The first match wins.
    size_t position = head.find("\r\n");
    while (position != std::string::npos && position + 2 < head.size()) {
        size_t next = head.find("\r\n", position + 2);
        std::string line = head.substr(position + 2, next - position - 2);
        if (startsWithNoCase(line, name)) {
            std::string value = line.substr(strlen(name));
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
        position = next;
    }
    return "";
}

// Ends a connection with a reset: unread data or a zero linger makes the
// close send RST, which the client reads as a receive error.
void resetConnection(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

}  // namespace

struct HttpServer::Impl {
    // The callback may run on several threads at once when `concurrent` is set, so what they share
    // is reached under `lock`.
    explicit Impl(bool concurrent) : service([this](int fd) { serveCounted(fd); }, concurrent) {}

    // Guards the maps, the heads and the two counters. It is held only for short lookups and
    // updates, so a slow or stalled answer does not block route() or the getters.
    mutable std::mutex lock;
    std::map<std::string, HttpRoute> routes;
    std::map<std::string, size_t> answered;       // answers given per route
    std::map<std::string, size_t> rangeAnswered;  // 206 answers given per route
    std::vector<std::string> heads;
    size_t answering = 0;
    size_t mostAtOnce = 0;
    // Must stay the last member: its constructor starts the thread that uses the members above,
    // and its destructor, which runs first, waits for all serving threads to end.
    LoopbackService service;

    void serveCounted(int fd) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The count covers the whole of serve(), from reading the head to closing the
            // connection, so a client that has connected but sent nothing yet is included.
            mostAtOnce = std::max(mostAtOnce, ++answering);
        }
        serve(fd);
        std::lock_guard<std::mutex> guard(lock);
        --answering;
    }

    void serve(int fd) {
        std::string head;
        if (!service.readHead(fd, head)) {
            close(fd);
            return;
        }
        std::string line = firstLine(head);
        std::string target = requestTarget(line);
        HttpRoute route;
        bool known = false;
        size_t answer = 0;  // this route's answers before this one
        {
            std::lock_guard<std::mutex> guard(lock);
            heads.push_back(head);
            auto found = routes.find(target);
            // An exact match with the query wins; otherwise "/a?x=1" falls back to the route "/a".
            // Answers are counted under the route that matched, so "/a?x=1" and "/a?x=2" then
            // share one count.
            if (found == routes.end()) found = routes.find(target.substr(0, target.find('?')));
            if (found != routes.end()) {
                route = found->second;
                known = true;
                answer = answered[found->first]++;
            }
        }
        // `answer` counts from 0: with cutAnswers 1 the first answer has 0 and is cut, while the
        // second has 1 and comes whole.
        if (answer >= route.cutAnswers) {
            route.cutAfter = route.stallAfter = std::numeric_limits<size_t>::max();
        }
        if (route.silent) {
            service.hold(fd);
            return;
        }
        if (!known) {
            route = HttpRoute{};
            route.status = 404;
            route.body = "<html><body>404 Not Found: " + target + "</body></html>\n";
        }
        std::string headers = route.extraHeaders;
        if (!route.entityTag.empty()) headers += "ETag: " + route.entityTag + "\r\n";
        if (!route.lastModified.empty()) headers += "Last-Modified: " + route.lastModified + "\r\n";
        if (!route.date.empty()) headers += "Date: " + route.date + "\r\n";
        if (route.acceptRanges) headers += "Accept-Ranges: bytes\r\n";
        std::string range = headerIn(head, "Range:");
        unsigned long long first = 0;
        unsigned long long last = 0;
        // "bytes=4-" fills only `first` and gives 1, "bytes=4-7" gives 2. A header in another form
        // that yields no number is treated as no range at all.
        int bounds = range.empty() ? 0 : sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last);
        if (bounds >= 1) {
            std::string condition = headerIn(head, "If-Range:");
            bool current = condition.empty() || route.ignoreIfRange ||
                           condition == route.entityTag || condition == route.lastModified;
            // For a body of 10 bytes, "bytes=4-" and "bytes=4-99" both end at 9, giving "bytes
            // 4-9/10" and 6 bytes. With an empty body the subtraction wraps round, but the test of
            // `first` against the size below then rejects the range.
            if (bounds == 1 || last >= route.body.size()) last = route.body.size() - 1;
            // A forced status comes before the other checks, whatever acceptRanges and If-Range
            // say. When neither branch applies, as for a start beyond the end, the whole body goes
            // out with the route's usual status.
            if (route.rangeStatus != 0) {
                route.status = route.rangeStatus;
                route.body = "range refused\n";
            } else if (route.acceptRanges && current && first < route.body.size() &&
                       first <= last) {
                headers += "Content-Range: bytes " + std::to_string(first) + "-" +
                           std::to_string(last) + "/" + std::to_string(route.body.size()) + "\r\n";
                route.status = 206;
                // From here on the body is only the part asked for, so the cut and stall positions
                // below count from the start of that part.
                route.body = route.body.substr(first, last - first + 1);
                std::lock_guard<std::mutex> guard(lock);
                // The count is compared before it is raised: with cutRangeAnswers 1 only the first
                // 206 takes rangeCutAfter.
                if (rangeAnswered[target]++ < route.cutRangeAnswers) {
                    route.cutAfter = route.rangeCutAfter;
                }
            }
        }
        // The length announced is that of the uncut body, which is how a client can tell that a
        // cut answer is incomplete.
        size_t length = route.body.size();
        std::string response =
            responseHead(route.status, headers, route.announceLength ? &length : nullptr);
        bool ok = service.sendAll(fd, response.data(), response.size());
        // A body of 50000 bytes with cutAfter 20000 and the default chunk size goes out as writes
        // of 16384 and 3616 bytes, and then the connection ends.
        size_t total = std::min({route.cutAfter, route.stallAfter, route.body.size()});
        // At least 1, since a chunk size of 0 would never advance the offset.
        size_t chunk = std::max<size_t>(route.chunkSize, 1);
        for (size_t offset = 0; ok && offset < total; offset += chunk) {
            if (offset > 0 && !service.pause(route.chunkDelayMs)) break;
            ok = service.sendAll(fd, route.body.data() + offset, std::min(chunk, total - offset));
        }
        // When both a cut and a stall are set, the smaller position decides; if they are equal,
        // the cut wins.
        if (ok && route.stallAfter < route.body.size() && route.stallAfter < route.cutAfter) {
            service.hold(fd);
            return;
        }
        if (route.resetOnCut && route.cutAfter < route.body.size()) {
            resetConnection(fd);
            return;
        }
        service.closeGracefully(fd);
    }
};

HttpServer::HttpServer(bool concurrent) : impl_(std::make_unique<Impl>(concurrent)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpServer::~HttpServer() = default;

uint16_t HttpServer::port() const {
    return impl_->service.port();
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Replaces an earlier route for the same path, and applies to requests looked up from then on. The
// answer counts are kept, so a replaced route does not start its cutAnswers afresh.
void HttpServer::route(const std::string& path, const HttpRoute& route) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->routes[path] = route;
}

std::vector<std::string> HttpServer::requestLines() const {
    std::vector<std::string> lines;
    // Works on the copy that requestHeads() makes under the lock; taking the lock here as well
    // would deadlock, as the mutex is not recursive.
    for (const std::string& head : requestHeads()) lines.push_back(firstLine(head));
    return lines;
}

std::vector<std::string> HttpServer::requestHeads() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->heads;
}

size_t HttpServer::mostAnsweredAtOnce() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->mostAtOnce;
}

struct HttpProxy::Impl {
    mutable std::mutex lock;
    std::vector<std::string> lines;
    int refusal = 0;
    // Last for the same reason as in the server. It is not concurrent, so the proxy relays one
    // request at a time.
    LoopbackService service{[this](int fd) { serve(fd); }};

    // Sends a complete answer from the proxy itself and closes `fd`, so the caller must return
    // without touching it again.
    void answer(int fd, int status, const std::string& text) {
        size_t length = text.size();
        std::string response = responseHead(status, "", &length) + text;
        service.sendAll(fd, response.data(), response.size());
        service.closeGracefully(fd);
    }

    // Connects to 127.0.0.1:`port`; -1 on failure.
    static int connectOrigin(uint16_t port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in origin{};
        origin.sin_family = AF_INET;
        origin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        origin.sin_port = htons(port);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&origin), sizeof(origin)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void serve(int fd) {
        std::string head;
        if (!service.readHead(fd, head)) {
            close(fd);
            return;
        }
        std::string line = firstLine(head);
        int refuseWith = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            lines.push_back(line);
            // Copied under the lock so that the answer itself is sent without holding it.
            refuseWith = refusal;
        }
        if (refuseWith != 0) {
            answer(fd, refuseWith, "refused by the proxy\n");
            return;
        }
        // Absolute form only: "GET http://host[:port]/path HTTP/1.1".
        std::string target = requestTarget(line);
        const std::string scheme = "http://";
        // A CONNECT request, whose target is "host:port", ends here with a 400, so no tunnels are
        // opened.
        if (target.compare(0, scheme.size(), scheme) != 0) {
            answer(fd, 400, "absolute http:// request target expected\n");
            return;
        }
        size_t slash = target.find('/', scheme.size());
        std::string authority = target.substr(
            scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
        std::string path = slash == std::string::npos ? "/" : target.substr(slash);
        size_t colon = authority.rfind(':');
        std::string host = authority.substr(0, colon);
        // With no colon the port is 80. Text that is not a number parses as 0, which the range
        // check below refuses with a 403.
        long port =
            colon == std::string::npos ? 80 : strtol(authority.c_str() + colon + 1, nullptr, 10);
        // The fixture never reaches beyond this machine.
        if ((host != "127.0.0.1" && host != "localhost") || port <= 0 || port > 65535) {
            answer(fd, 403, "only loopback origins are served\n");
            return;
        }
        int origin = connectOrigin(static_cast<uint16_t>(port));
        if (origin < 0) {
            answer(fd, 502, "origin unreachable\n");
            return;
        }

        std::string method = line.substr(0, line.find(' '));
        // The origin gets the request with a plain path, as a direct client would send it, while
        // the method and the remaining headers are passed on unchanged.
        std::string forwarded = method + " " + path + " HTTP/1.1\r\n";
        size_t position = head.find("\r\n") + 2;
        while (position < head.size()) {
            size_t next = head.find("\r\n", position);
            std::string header = head.substr(position, next - position);
            position = next + 2;
            // The empty line that ends the head is skipped too, since the proxy writes its own
            // after the Connection header.
            if (header.empty() || startsWithNoCase(header, "proxy-connection:") ||
                startsWithNoCase(header, "connection:")) {
                continue;
            }
            forwarded += header + "\r\n";
        }
        // Asks the origin to close after its answer. The relay does not parse lengths, so that
        // close is what ends the loop below.
        forwarded += "Connection: close\r\n\r\n";

        if (service.sendAll(origin, forwarded.data(), forwarded.size())) {
            char chunk[16384];
            // There is no timeout, so a stalled origin looks stalled to the client as well; a stop
            // still ends the wait through the wake pipe.
            while (service.waitFor(origin, POLLIN, -1) == 1) {
                ssize_t n = recv(origin, chunk, sizeof(chunk), 0);
                if (n <= 0 || !service.sendAll(fd, chunk, static_cast<size_t>(n))) break;
            }
        }
        close(origin);
        // However the origin ended, by a close or a reset, the client sees an orderly end of the
        // stream after the bytes relayed so far.
        service.closeGracefully(fd);
    }
};

HttpProxy::HttpProxy() : impl_(std::make_unique<Impl>()) {}
HttpProxy::~HttpProxy() = default;

uint16_t HttpProxy::port() const {
    return impl_->service.port();
}

std::string HttpProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> HttpProxy::requestLines() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->lines;
}

void HttpProxy::answerEveryRequestWith(int status) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->refusal = status;
}

UnansweredPort::UnansweredPort() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(local);
    // Backlog 0 queues one connection; the next attempt finds it full.
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        listen(listen_, 0) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return;
    }
    // Connects until an attempt is left unanswered: then the backlog is full.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Non-blocking, so that connect returns at once and the poll below decides how long to
        // wait for an answer.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return;
        if (connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            if (errno != EINPROGRESS) {
                close(fd);
                return;
            }
            pollfd writable{fd, POLLOUT, 0};
            // No result within 300 ms means that the attempt went unanswered, so the queue is
            // full. Only now is the port published; on every other way out it stays 0.
            if (poll(&writable, 1, 300) == 0) {
                close(fd);
                port_ = ntohs(local.sin_port);
                return;
            }
        }
        // Reached when the attempt was answered in time. The socket is kept open until the
        // destructor, and the next attempt tries the queue again.
        queued_.push_back(fd);
    }
}

UnansweredPort::~UnansweredPort() {
    for (int fd : queued_) close(fd);
    if (listen_ >= 0) close(listen_);
}

}  // namespace testsupport
