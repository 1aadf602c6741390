#include "install/download.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "install/leftovers.h"
#include "install/status_lines.h"
#include "install/status_stream.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace {

constexpr size_t kMaxLocalName = kLocalNameCapacity - 1;

// A loopback client must not make the service read local files or speak
// any other protocol with the service's rights. A libcurl built without TLS
// refuses the first list; it then gets the second.
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kAllowedProtocolsWithoutTls = "http";

// The transfer is written under a name of its own beside the final one and
// renamed over it only once it is complete, so that a failed transfer never
// leaves a part behind and never destroys a file of the same name. The name
// is short, so that a local name near the file system's limit still has room.
constexpr const char* kTemporaryPrefix = ".vornick-download-";
constexpr int kTemporaryAttempts = 16;

bool isTemporaryName(std::string_view name) {
    return hasServiceForm(name, kTemporaryPrefix);
}

// libcurl's receive buffer. Its default of 16 KiB costs a write and a
// callback per 16 KiB; on loopback 256 KiB made the transfer about a fifth
// faster, and 512 KiB gained nothing more.
constexpr long kReceiveBuffer = 256 * 1024;

constexpr const char* kCouldNotInit = "ERROR 2.6: Couldn't init curl!\r\n";
constexpr const char* kTransferFailed = "ERROR 2.7 curl_easy_perform returned %d\r\n";

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// A byte that is not a hexadecimal digit counts as 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// libcurl's transfer-info shape handed on to the progress reporter.
int transferProgress(void* clientData, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                     curl_off_t ulnow) {
    return reportProgress(clientData, static_cast<double>(dltotal), static_cast<double>(dlnow),
                          static_cast<double>(ultotal), static_cast<double>(ulnow));
}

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

bool restrictProtocols(CURL* handle, CURLoption option) {
    return setOption(handle, option, kAllowedProtocols) ||
           setOption(handle, option, kAllowedProtocolsWithoutTls);
}

// Every option but the output file. A refused option ends the download
// before anything is fetched: a transfer without its limits or its scheme
// restriction is not run at all.
bool setTransferOptions(CURL* handle, const char* url, const char* proxy,
                        const DownloadLimits& limits) {
    bool ok = setOption(handle, CURLOPT_URL, url) &&
              setOption(handle, CURLOPT_XFERINFOFUNCTION, transferProgress) &&
              setOption(handle, CURLOPT_NOPROGRESS, 0L);
    // An empty text is passed on as given: libcurl then uses no proxy at all.
    if (ok && proxy != nullptr) ok = setOption(handle, CURLOPT_PROXY, proxy);
    // Any other scheme fails in the transfer with result 1 (unsupported
    // protocol) before the url is touched; a redirect to one fails the same way.
    ok = ok && restrictProtocols(handle, CURLOPT_PROTOCOLS_STR) &&
         restrictProtocols(handle, CURLOPT_REDIR_PROTOCOLS_STR);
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
    // connection must not hold the command server: result 28.
    ok = ok && setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, limits.connectTimeoutMs) &&
         setOption(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond) &&
         setOption(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    return ok;
}

// Creates a file of a new name in the working directory, exclusively (an
// existing file is never opened) and not inherited by managed processes.
FileOwner createTemporaryFile(std::string& name) {
    static std::mt19937 generator{std::random_device{}()};
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        char suffix[9];
        snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(generator()));
        name = std::string(kTemporaryPrefix) + suffix;
        FileOwner file(openFile(name.c_str(), "wbx"));
        if (file) return file;
    }
    return nullptr;
}

// Closes the file, flushing what the C library still holds: a small package
// is written to disk only here. False when that write or the close failed.
bool closeChecked(FileOwner& file) {
    FILE* raw = file.release();
    bool flushed = std::fflush(raw) == 0;
    bool closed = std::fclose(raw) == 0;
    return flushed && closed;
}

}  // namespace

std::string localNameFromUrl(const char* url) {
    size_t end = strcspn(url, "?");
    // The search starts at end - 2, so a trailing "/" stays part of the name.
    size_t start = 0;
    for (size_t i = end >= 2 ? end - 1 : 0; i > 0; --i) {
        if (url[i - 1] == '/') {
            start = i;
            break;
        }
    }
    std::string name;
    for (size_t i = start; i < end && name.size() < kMaxLocalName;) {
        if (url[i] == '%' && i + 2 < end) {
            name.push_back(static_cast<char>(hexValue(url[i + 1]) * 16 + hexValue(url[i + 2])));
            i += 3;
        } else {
            name.push_back(url[i]);
            ++i;
        }
    }
    // A decoded zero byte ends the name.
    name.resize(strnlen(name.c_str(), name.size()));
    return name;
}

bool isAcceptableLocalName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

int downloadPackage(const char* url, const char* proxy, char* nameOut, int nameCapacity) {
    return downloadPackageWith(DownloadLimits{}, url, proxy, nameOut, nameCapacity);
}

int downloadPackageWith(const DownloadLimits& limits, const char* url, const char* proxy,
                        char* nameOut, int nameCapacity) {
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        statusSink(statusTarget, kCouldNotInit);
        return 0;
    }
    std::string localName = localNameFromUrl(url);
    if (!isAcceptableLocalName(localName)) {
        statusSink(statusTarget, kCouldNotOpenLine, localName.c_str());
        return 0;
    }
    CURL* handle = curl.get();
    if (!setTransferOptions(handle, url, proxy, limits)) {
        statusSink(statusTarget, kCouldNotInit);
        return 0;
    }
    std::string temporaryName;
    FileOwner file = createTemporaryFile(temporaryName);
    if (!file) {
        statusSink(statusTarget, kCouldNotOpenLine, localName.c_str());
        return 0;
    }
    if (!setOption(handle, CURLOPT_WRITEDATA, file.get())) {
        file.reset();
        removeFile(temporaryName.c_str());
        statusSink(statusTarget, kCouldNotInit);
        return 0;
    }

    CURLcode result = curl_easy_perform(handle);
    curl.reset();
    // A failed final write is the same write error as one libcurl met.
    if (!closeChecked(file) && result == CURLE_OK) result = CURLE_WRITE_ERROR;

    bool placed = false;
    if (result == CURLE_OK) {
        // Beside it in the same directory: one rename, which replaces a
        // file of the same name on every platform.
        placed = renameReplacing(temporaryName.c_str(), localName.c_str()).ok();
    }
    if (!placed) removeFile(temporaryName.c_str());
    if (result == CURLE_OK && !placed) {
        // The name is taken by something a file cannot replace (a directory).
        statusSink(statusTarget, kCouldNotOpenLine, localName.c_str());
        return 0;
    }

    if (nameOut != nullptr && nameCapacity > 0) {
        // The whole buffer is written: the name, then zero bytes. The last
        // byte always stays zero, so the name is terminated in any capacity.
        size_t capacity = static_cast<size_t>(nameCapacity);
        size_t length = localName.size() < capacity - 1 ? localName.size() : capacity - 1;
        memcpy(nameOut, localName.data(), length);
        memset(nameOut + length, 0, capacity - length);
    }
    if (result != CURLE_OK) {
        statusSink(statusTarget, kTransferFailed, static_cast<int>(result));
        return 0;
    }
    return 1;
}

bool sweepDownloadLeftovers(const char* downloadDir) {
    return removeLeftovers(downloadDir, isTemporaryName, FileKind::File);
}
