#include "transfer/curl_options.h"

#include <cctype>
#include <string_view>

#include "platform/socket.h"

namespace {

// A loopback client must not make the service read local files or speak
// any other protocol with the service's rights. A libcurl built without TLS
// refuses the first list; it then gets the second.
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kAllowedProtocolsWithoutTls = "http";

// libcurl's receive buffer. Its default of 16 KiB costs a write and a
// callback per 16 KiB; on loopback 256 KiB made the transfer about a fifth
// faster, and 512 KiB gained nothing more.
constexpr long kReceiveBuffer = 256 * 1024;

constexpr const char* kUserAgent = "vornick-controller/" VORNICK_VERSION;

curl_socket_t openTransferSocket(void* /*clientData*/, curlsocktype /*purpose*/,
                                 curl_sockaddr* address) {
    SocketHandle socket =
        createLibrarySocket(address->family, address->socktype, address->protocol);
    return socket == kInvalidSocket ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(socket);
}

template <typename Value>
bool setOption(CURL* handle, CURLoption option, Value value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

bool restrictProtocols(CURL* handle, CURLoption option, bool tlsOnly) {
    // A libcurl without TLS refuses "https"; the https url then fails with
    // result 1 before any redirect could be followed.
    if (tlsOnly) return setOption(handle, option, "https") || setOption(handle, option, "http");
    return setOption(handle, option, kAllowedProtocols) ||
           setOption(handle, option, kAllowedProtocolsWithoutTls);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool setConnectionOptions(CURL* handle, const char* url, const char* proxy,
                          const DownloadLimits& limits, const ConnectionCallbacks& callbacks) {
    bool ok = setOption(handle, CURLOPT_URL, url) &&
              setOption(handle, CURLOPT_WRITEFUNCTION, callbacks.body) &&
              setOption(handle, CURLOPT_WRITEDATA, callbacks.data) &&
              setOption(handle, CURLOPT_HEADERFUNCTION, callbacks.header) &&
              setOption(handle, CURLOPT_HEADERDATA, callbacks.data) &&
              setOption(handle, CURLOPT_XFERINFOFUNCTION, callbacks.progress) &&
              setOption(handle, CURLOPT_XFERINFODATA, callbacks.data) &&
              setOption(handle, CURLOPT_PRIVATE, callbacks.data) &&
              setOption(handle, CURLOPT_NOPROGRESS, 0L) &&
              setOption(handle, CURLOPT_USERAGENT, kUserAgent);
    // An empty text is passed on as given: libcurl then uses no proxy at all.
    if (ok && proxy != nullptr) ok = setOption(handle, CURLOPT_PROXY, proxy);
    // Any other scheme fails in the transfer with result 1 (unsupported
    // protocol) before the url is touched; a redirect to one fails the same
    // way, and so does a redirect from https to plain http: what was asked
    // for over TLS is never fetched in the clear.
    bool tlsOnly = startsWithNoCase(url, "https://");
    ok = ok && restrictProtocols(handle, CURLOPT_PROTOCOLS_STR, false) &&
         restrictProtocols(handle, CURLOPT_REDIR_PROTOCOLS_STR, tlsOnly);
    // Signal dispositions are process-wide and the service runs more than one
    // thread: libcurl must not install or restore handlers from this one.
    // SIGPIPE is ignored by the service and every send passes MSG_NOSIGNAL.
    ok = ok && setOption(handle, CURLOPT_NOSIGNAL, 1L);
    // The transfer's sockets are opened the service's way, so that a managed
    // process started meanwhile (by a control code) never inherits one.
    ok = ok && setOption(handle, CURLOPT_OPENSOCKETFUNCTION, openTransferSocket);
    // Only speed depends on it: a libcurl that refuses the size keeps its own.
    setOption(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // An error status is a failed transfer (result 22), and its body is never
    // written: an error page must not pass for the package.
    ok = ok && setOption(handle, CURLOPT_FAILONERROR, 1L);
    ok = ok && setOption(handle, CURLOPT_FOLLOWLOCATION, 1L) &&
         setOption(handle, CURLOPT_MAXREDIRS, limits.maxRedirects);
    // A server that stops sending, never answers or never completes the
    // connection must not hold the service: result 28.
    ok = ok && setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs) &&
         setOption(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond) &&
         setOption(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    return ok;
}

std::string describeFailure(CURL* handle, CURLcode result, bool viaProxy) {
    if (result == CURLE_HTTP_RETURNED_ERROR) {
        long code = 0;
        long connectCode = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode >= 300) return "HTTP " + std::to_string(connectCode) + " from the proxy";
        // 407 is a proxy's own answer by definition.
        if (code == 407 && viaProxy) return "HTTP 407 from the proxy";
        return "HTTP " + std::to_string(code);
    }
    if (result == CURLE_RECV_ERROR || result == CURLE_COULDNT_CONNECT) {
        long connectCode = 0;
        curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode >= 300) return "HTTP " + std::to_string(connectCode) + " from the proxy";
    }
    return curl_easy_strerror(result);
}
