#pragma once
// A small HTTP/1.1 server and a forward proxy on loopback, each on an
// ephemeral port and its own thread, for download tests.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// How the server answers one path.
struct HttpRoute {
    std::string body;
    int status = 200;
    bool announceLength = true;  // send Content-Length; else close-delimited
    size_t chunkSize = 16384;    // bytes per write
    int chunkDelayMs = 0;        // pause before every write after the first
    size_t cutAfter = std::numeric_limits<size_t>::max();  // close after this many body bytes
    // After this many body bytes nothing more is sent, and the connection is
    // held open until the client gives up (or the server goes).
    size_t stallAfter = std::numeric_limits<size_t>::max();
    bool silent = false;         // the request is read and nothing at all is answered
    std::string extraHeaders{};  // more header lines, each ending in "\r\n" (e.g. a Location)
    // Only the first this many answers are cut (or stalled); later ones are whole.
    size_t cutAnswers = std::numeric_limits<size_t>::max();
    bool resetOnCut = false;  // a cut ends with a reset, not a FIN
    // A "Range: bytes=N-" or "bytes=N-M" request is answered 206 with those
    // bytes of the body when this is set and an If-Range, if sent, matches
    // the validator; otherwise the whole body comes with `status`. Answers
    // then say "Accept-Ranges: bytes".
    bool acceptRanges = false;
    int rangeStatus = 0;         // non-zero: every range request gets this status instead
    std::string entityTag{};     // sent as ETag when not empty
    std::string lastModified{};  // sent as Last-Modified when not empty
    std::string date{};          // sent as Date when not empty
    bool ignoreIfRange = false;  // ranges are answered whatever If-Range says
    // The first this many 206 answers are cut after `rangeCutAfter` body
    // bytes (with `resetOnCut` as for whole answers).
    size_t cutRangeAnswers = 0;
    size_t rangeCutAfter = std::numeric_limits<size_t>::max();
};

class HttpServer {
public:
    // Listens on 127.0.0.1, ephemeral port. Connections are served one after
    // the other, or each on a thread of its own when `concurrent`.
    explicit HttpServer(bool concurrent = false);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:PORT" + path
    std::string url(const std::string& path) const;
    void route(const std::string& path, const HttpRoute& route);
    // Request lines seen so far ("GET /x HTTP/1.1"). Unknown paths get 404.
    std::vector<std::string> requestLines() const;
    // The whole request heads seen so far, request line and headers.
    std::vector<std::string> requestHeads() const;
    // The most requests that were being answered at one moment.
    size_t mostAnsweredAtOnce() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A forward proxy for http:// URLs (absolute-form request lines).
class HttpProxy {
public:
    HttpProxy();
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string address() const;
    std::vector<std::string> requestLines() const;
    // Every request from now on is answered with `status` (e.g. 407) by the
    // proxy itself, without reaching the origin; 0 relays again.
    void answerEveryRequestWith(int status);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that never completes a connection: its listening
// socket never accepts and its backlog is full, so the system drops every
// further connection attempt unanswered, as a host behind a black hole does.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;

    // 0 when the backlog could not be seen to be full.
    uint16_t port() const { return port_; }

private:
    int listen_ = -1;
    std::vector<int> queued_;
    uint16_t port_ = 0;
};

}  // namespace testsupport
