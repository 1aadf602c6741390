#pragma once
// IPv4 stream sockets. No socket is ever inherited by a managed process, and
// a send to a gone peer fails with an error instead of ending the service.
// Failures leave their error number for socketLastError().

#include <cstddef>
#include <cstdint>
#include <string>

// Wide enough for every back-end's handle: a descriptor on POSIX, a Winsock
// SOCKET (a pointer-sized unsigned value) on Windows. Both back-ends' invalid
// handle (-1, INVALID_SOCKET) is the all-ones value.
using SocketHandle = uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<SocketHandle>(0);

struct PeerAddress {
    uint16_t family;
    uint16_t port;     // network byte order
    uint32_t address;  // network byte order
};

// Prepares the socket library (Windows: WSAStartup 1.1). 0, or the library's
// error number; POSIX needs nothing and always gives 0.
int startSockets();

// The error number of the calling thread's last failed socket call (POSIX:
// errno; Windows: WSAGetLastError).
int socketLastError();
// The system's text for a socket error number.
std::string socketErrorText(int error);
// True when `error` is the socket library's "timed out".
bool isTimeoutError(int error);
// True when `error` says the process or the system has no descriptor (or
// socket handle) left for a new connection (POSIX: EMFILE, ENFILE; Windows:
// WSAEMFILE, WSAENOBUFS).
bool isOutOfDescriptorsError(int error);

SocketHandle createStreamSocket();
// A socket of the kind a library asks for (the system's own family, type
// and protocol numbers), as non-inheritable as every socket of the service:
// for libraries that let the caller open their sockets.
SocketHandle createLibrarySocket(int family, int type, int protocol);
// Sets how a listening socket holds its address, before the bind. POSIX:
// SO_REUSEADDR, so that a restarted service binds at once though
// connections of the last run are still in TIME_WAIT. Windows:
// SO_EXCLUSIVEADDRUSE, where SO_REUSEADDR would let another program bind
// the same port over the service's; there a bind is not held up by TIME_WAIT.
bool setReuseAddress(SocketHandle socket);
bool bindSocket(SocketHandle socket, uint32_t address, uint16_t port);
// The largest listen backlog: Winsock takes this value (its SOMAXCONN) as
// "as many as the system allows", Linux cuts any larger one down to
// net.core.somaxconn.
constexpr int kMaxListenBacklog = 0x7fffffff;
bool listenSocket(SocketHandle socket, int backlog);
// The port the socket is bound to (host byte order), 0 on failure.
uint16_t boundPort(SocketHandle socket);
SocketHandle acceptConnection(SocketHandle socket, PeerAddress* peer);

// Connects a new stream socket to `address` (network order) and `port` (host
// order), giving up after `timeoutMs`. The socket, or kInvalidSocket with the
// error number in `error` (a time-out gives the library's timed-out error).
SocketHandle connectStreamSocket(uint32_t address, uint16_t port, int timeoutMs, int* error);

// Waits until bytes (or the peer's close) can be read. Returns 1 when ready,
// 0 when `timeoutMs` passed first, -1 on failure. A negative timeout waits forever.
int waitReadable(SocketHandle socket, int timeoutMs);
// The same for `count` sockets at once: a listening socket is ready when a
// connection waits to be accepted. Sets ready[i] for each socket and returns
// how many are ready, 0 when `timeoutMs` passed first (no ready[i] set), -1
// on failure. A negative timeout waits forever.
int waitReadableMany(const SocketHandle* sockets, size_t count, int timeoutMs, bool* ready);
// A set of sockets watched for readability (for a listener: a connection
// waits) that the system keeps between waits, so that a wait costs what is
// ready rather than everything watched (Linux: epoll, level-triggered;
// Windows: select() over the set). Each socket is watched with a key of the
// caller's, handed back when it is ready. A socket leaves the set with
// removeWatchedSocket before its owner hands it on or closes it.
struct SocketWatch;
// Null when the system would give none.
SocketWatch* createSocketWatch();
void destroySocketWatch(SocketWatch* watch);
bool addWatchedSocket(SocketWatch* watch, SocketHandle socket, void* key);
void removeWatchedSocket(SocketWatch* watch, SocketHandle socket);
// Waits until a watched socket is ready or `timeoutMs` passes (negative:
// for ever). Fills `keys` with up to `capacity` keys of ready sockets and
// returns how many, 0 after the time-out, -1 on failure.
int waitWatchedSockets(SocketWatch* watch, int timeoutMs, void** keys, int capacity);

// recv(): bytes received, 0 when the peer closed, -1 on failure.
long receiveBytes(SocketHandle socket, char* buffer, size_t length);
// recv() that does not wait: as receiveBytes, or kNothingYet when no byte
// (and no close) has arrived.
constexpr long kNothingYet = -2;
long receiveBytesIfReady(SocketHandle socket, char* buffer, size_t length);
// One send call: bytes accepted, or -1 on failure. A send that moves no
// byte within the socket's send time-out fails with the library's timed-out
// error and shuts the connection down both ways: the peer sees its end, and
// every later send on it fails at once instead of waiting again.
long sendBytes(SocketHandle socket, const char* bytes, size_t length, int flags);
// The longest a send on `socket` may wait without moving a byte.
bool setSendTimeout(SocketHandle socket, int milliseconds);
// Sends until all `length` bytes are taken or a send fails or takes nothing.
// Returns the count sent.
int sendAll(SocketHandle connection, const char* bytes, int length, int flags);
void closeSocket(SocketHandle socket);

// True when the peer of a connected socket has closed or reset it, or the
// connection has failed: checked without waiting and without consuming a
// byte that the peer may still have sent.
bool peerHasClosed(SocketHandle socket);

// Who holds the other end of a connection from a loopback peer, as a text
// that is equal for the same user and differs between users: Linux, the uid
// that owns the peer's socket in the kernel's socket table ("1000");
// Windows, the user of the peer's owning process as a SID string
// ("S-1-5-21-..."). Empty when it cannot be told (the peer has gone, or the
// system would not say).
std::string loopbackPeerUser(SocketHandle connection);

// Raises the process's soft limit on open descriptors to its hard limit, so
// that the connections the request server holds fit. POSIX only; Windows
// has no such limit on sockets and does nothing. Returns the limit in force
// afterwards (0 when it cannot be told or there is none).
unsigned long raiseDescriptorLimit();

// "127.0.0.1" as a network-order address.
uint32_t loopbackAddress();

// Closes its socket when it goes.
class SocketOwner {
public:
    explicit SocketOwner(SocketHandle socket = kInvalidSocket) : socket_(socket) {}
    ~SocketOwner() { reset(); }
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;

    SocketHandle get() const { return socket_; }
    bool valid() const { return socket_ != kInvalidSocket; }
    // Hands the socket to the caller, who closes it from now on.
    SocketHandle release() {
        SocketHandle socket = socket_;
        socket_ = kInvalidSocket;
        return socket;
    }
    void reset(SocketHandle socket = kInvalidSocket) {
        if (socket_ != kInvalidSocket) closeSocket(socket_);
        socket_ = socket;
    }

private:
    SocketHandle socket_;
};
