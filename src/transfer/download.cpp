#include "transfer/download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/own_names.h"
#include "platform/socket.h"
#include "protocol/line_text.h"
#include "protocol/numbered_lines.h"
#include "protocol/protocol.h"
#include "protocol/status_stream.h"
#include "transfer/package_writer.h"

namespace {

constexpr size_t kMaxLocalName = kLocalNameCapacity - 1;

// A loopback client must not make the service read local files or speak
// any other protocol with the service's rights. A libcurl built without TLS
// refuses the first list; it then gets the second.
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kAllowedProtocolsWithoutTls = "http";

// The package is written under a name of its own and keeps it until the
// installation deletes it or moves it into the model, so that a failed
// transfer or a kill never leaves a part or a package under the local name,
// and a file of that name is never destroyed. Files of this exact form are
// the service's own: the sweep at start removes those a kill left.
constexpr const char* kTemporaryPrefix = ".vornick-download-";
constexpr int kTemporaryAttempts = 16;

// Whether the caller's stop has been asked: never, without a query.
bool stopAsked(bool (*stopRequested)()) {
    return stopRequested != nullptr && stopRequested();
}

// libcurl's receive buffer. Its default of 16 KiB costs a write and a
// callback per 16 KiB; on loopback 256 KiB made the transfer about a fifth
// faster, and 512 KiB gained nothing more.
constexpr long kReceiveBuffer = 256 * 1024;

constexpr const char* kUserAgent = "vornick-controller/" VORNICK_VERSION;

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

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

// What one package's transfer knows across its tries: where the package
// stands, what the last answer said about itself, and what progress the
// client has seen.
struct Transfer {
    bool (*stopRequested)() = nullptr;
    PackageWriter writer;
    FileOwner file;
    std::string fileName;
    uint64_t offset = 0;       // bytes of the package asked for no more: the Range start
    uint64_t received = 0;     // bytes of the package now in hand
    bool anyBody = false;      // a byte of a package body has arrived, in any try
    bool bodyStarted = false;  // this try's body has begun
    bool rangeMismatch = false;
    bool writeFailed = false;
    bool restartFailed = false;
    // The answer whose headers came last (a redirect's, then the final one's).
    long status = 0;
    int64_t contentLength = -1;
    int64_t rangeStart = -1;
    int64_t rangeTotal = -1;
    std::string entityTag;
    std::string lastModified;
    // The validator of the answer the package's bytes come from, for If-Range.
    std::string validator;
    uint64_t expectedSize = 0;  // 0: not announced
    double highestFraction = 0.0;
};

// The header value after "Name:", without surrounding blanks and CR LF.
std::string headerValue(std::string_view line, size_t nameLength) {
    std::string_view value = line.substr(nameLength);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

// Every header line of every answer in a try: redirects, a proxy's own
// answers and the final one. Only the last block counts once the body starts.
size_t readHeader(char* bytes, size_t size, size_t count, void* data) {
    Transfer& transfer = *static_cast<Transfer*>(data);
    size_t length = size * count;
    std::string_view line(bytes, length);
    if (line.rfind("HTTP/", 0) == 0) {
        size_t space = line.find(' ');
        transfer.status =
            space == std::string_view::npos
                ? 0
                : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        transfer.contentLength = transfer.rangeStart = transfer.rangeTotal = -1;
        transfer.entityTag.clear();
        transfer.lastModified.clear();
    } else if (startsWithNoCase(line, "content-length:")) {
        transfer.contentLength = std::strtoll(headerValue(line, 15).c_str(), nullptr, 10);
    } else if (startsWithNoCase(line, "content-range:")) {
        // "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
        std::string value = headerValue(line, 14);
        long long first = -1, last = -1, total = -1;
        if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) >= 2) {
            transfer.rangeStart = first;
            transfer.rangeTotal = total;
        }
    } else if (startsWithNoCase(line, "etag:")) {
        transfer.entityTag = headerValue(line, 5);
    } else if (startsWithNoCase(line, "last-modified:")) {
        transfer.lastModified = headerValue(line, 14);
    }
    return length;
}

// Begins the package anew, empty, under the same temporary name.
bool restartFromZero(Transfer& transfer) {
    if (!drainPackageWriter(&transfer.writer)) return false;
    transfer.file.reset(openFile(transfer.fileName.c_str(), "wb"));
    if (!transfer.file) return false;
    if (!restartPackage(&transfer.writer, transfer.file.get())) return false;
    transfer.offset = transfer.received = 0;
    return true;
}

// The first body byte of a try: the answer is the final one. A 206 for the
// range asked goes on where the package stands; any other answer is the
// whole package, from byte 0 (a server that ignores ranges, or a package
// that changed since the first answer).
bool beginBody(Transfer& transfer) {
    transfer.bodyStarted = true;
    bool continues = transfer.offset > 0 && transfer.status == 206;
    if (continues && transfer.rangeStart != static_cast<int64_t>(transfer.offset)) {
        transfer.rangeMismatch = true;
        return false;
    }
    if (!continues && transfer.received > 0 && !restartFromZero(transfer)) {
        transfer.restartFailed = true;
        return false;
    }
    if (!continues) {
        // A weak tag may not be used for a range; the date then serves.
        bool strongTag = !transfer.entityTag.empty() && transfer.entityTag.rfind("W/", 0) != 0;
        transfer.validator = strongTag ? transfer.entityTag : transfer.lastModified;
    }
    if (transfer.status == 206 && transfer.rangeTotal > 0) {
        transfer.expectedSize = static_cast<uint64_t>(transfer.rangeTotal);
    } else if (transfer.contentLength >= 0) {
        transfer.expectedSize = transfer.offset + static_cast<uint64_t>(transfer.contentLength);
    } else {
        transfer.expectedSize = 0;
    }
    return true;
}

// libcurl hands over only the final answer's body: a redirect's body and an
// error page never arrive here.
size_t writeBody(char* bytes, size_t size, size_t count, void* data) {
    Transfer& transfer = *static_cast<Transfer*>(data);
    size_t length = size * count;
    if (!transfer.bodyStarted && !beginBody(transfer)) return 0;
    transfer.anyBody = transfer.anyBody || length > 0;
    if (!appendToPackage(&transfer.writer, bytes, length)) {
        transfer.writeFailed = true;
        return 0;
    }
    transfer.received += length;
    return length;
}

// Progress of the package, not of one answer: across the tries of a cut
// transfer the count goes on from where it stood, and a fraction once shown
// is never followed by a smaller one (after a start from byte 0 the lines
// wait until the package is past it again). A stop of the service ends the
// transfer here: libcurl calls this at least once a second.
int transferProgress(void* data, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                     curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
    Transfer& transfer = *static_cast<Transfer*>(data);
    if (stopAsked(transfer.stopRequested)) return 1;
    double total = static_cast<double>(transfer.expectedSize);
    double now = static_cast<double>(transfer.received);
    double fraction = total > 0 ? now / total : 0.0;
    if (fraction < transfer.highestFraction) return 0;
    transfer.highestFraction = fraction;
    return reportProgress(nullptr, total, now, 0.0, 0.0);
}

// Every option but those of one try. A refused option ends the download
// before anything is fetched: a transfer without its limits or its scheme
// restriction is not run at all.
bool setTransferOptions(CURL* handle, const char* url, const char* proxy,
                        const DownloadLimits& limits, Transfer* transfer) {
    bool ok = setOption(handle, CURLOPT_URL, url) &&
              setOption(handle, CURLOPT_WRITEFUNCTION, writeBody) &&
              setOption(handle, CURLOPT_WRITEDATA, transfer) &&
              setOption(handle, CURLOPT_HEADERFUNCTION, readHeader) &&
              setOption(handle, CURLOPT_HEADERDATA, transfer) &&
              setOption(handle, CURLOPT_XFERINFOFUNCTION, transferProgress) &&
              setOption(handle, CURLOPT_XFERINFODATA, transfer) &&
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

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// The options of one try: the whole package, or the rest of it from
// `transfer.offset` on, only while the package is still the one begun.
bool setTryOptions(CURL* handle, Transfer& transfer, HeaderList& headers, std::string& range) {
    headers.reset();
    transfer.bodyStarted = false;
    transfer.status = 0;
    if (transfer.offset == 0) {
        return setOption(handle, CURLOPT_RANGE, static_cast<const char*>(nullptr)) &&
               setOption(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    }
    range = std::to_string(transfer.offset) + "-";
    if (!transfer.validator.empty()) {
        std::string condition = "If-Range: " + transfer.validator;
        headers.reset(curl_slist_append(nullptr, condition.c_str()));
        if (!headers) return false;
    }
    return setOption(handle, CURLOPT_RANGE, range.c_str()) &&
           setOption(handle, CURLOPT_HTTPHEADER, headers.get());
}

// Whether the try that ended with `result` is followed by another, and how.
enum class NextTry { None, Resume, FromZero };

NextTry nextTryAfter(CURLcode result, const Transfer& transfer, bool resumed, bool startedOver) {
    if (stopAsked(transfer.stopRequested) || result == CURLE_ABORTED_BY_CALLBACK)
        return NextTry::None;
    if (transfer.writeFailed || transfer.restartFailed) return NextTry::None;
    // A stall would only hold the client longer each time.
    if (result == CURLE_OPERATION_TIMEDOUT) return NextTry::None;
    bool cut =
        (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR) && !transfer.rangeMismatch;
    if (cut && transfer.anyBody) return NextTry::Resume;
    // A resumed try that fails otherwise (416, a range that does not fit, a
    // server gone) starts over once.
    if (resumed && !startedOver) return NextTry::FromZero;
    return NextTry::None;
}

// Waits `milliseconds`, or less when the stop is asked meanwhile.
void pauseUnlessStopped(long milliseconds, bool (*stopRequested)()) {
    constexpr long kStep = 50;
    for (long waited = 0; waited < milliseconds && !stopAsked(stopRequested); waited += kStep) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(kStep, milliseconds - waited)));
    }
}

// The journal's words for a failed transfer: the HTTP status and who sent
// it, else libcurl's text for its result.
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

void removeTransferFile(Transfer& transfer) {
    transfer.file.reset();
    if (!transfer.fileName.empty()) removeFile(transfer.fileName.c_str());
    transfer.fileName.clear();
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

}  // namespace

bool isTransferName(std::string_view name) {
    return hasServiceForm(name, kTemporaryPrefix);
}

bool fetchPackage(const DownloadLimits& limits, const char* url, const char* proxy,
                  FetchedPackage* out) {
    out->localName = localNameFromUrl(url);
    out->fileName.clear();
    out->sha1[0] = '\0';
    out->tries = 0;
    out->failure.clear();
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        statusSink(statusTarget, kCouldNotInitLine);
        return false;
    }
    if (!isAcceptableLocalName(out->localName)) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(out->localName).c_str());
        return false;
    }
    CURL* handle = curl.get();
    // Declared after the handle's owner: it goes first, with its thread.
    auto transfer = std::make_unique<Transfer>();
    transfer->stopRequested = limits.stopRequested;
    if (!setTransferOptions(handle, url, proxy, limits, transfer.get())) {
        statusSink(statusTarget, kCouldNotInitLine);
        return false;
    }
    transfer->file = createTemporaryFile(transfer->fileName);
    if (!transfer->file) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(out->localName).c_str());
        return false;
    }
    if (!startPackageWriter(&transfer->writer, transfer->file.get())) {
        removeTransferFile(*transfer);
        statusSink(statusTarget, kCouldNotInitLine);
        return false;
    }

    CURLcode result = CURLE_OK;
    HeaderList headers;
    std::string range;
    bool resumed = false;
    bool startedOver = false;
    for (;;) {
        ++out->tries;
        if (!setTryOptions(handle, *transfer, headers, range)) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        result = curl_easy_perform(handle);
        if (result == CURLE_OK && transfer->rangeMismatch) result = CURLE_RANGE_ERROR;
        if (result == CURLE_OK || out->tries >= limits.maxTries) break;
        NextTry next = nextTryAfter(result, *transfer, resumed, startedOver);
        if (next == NextTry::None) break;
        pauseUnlessStopped(limits.firstRetryPauseMs << (out->tries - 1), limits.stopRequested);
        if (stopAsked(limits.stopRequested)) break;
        transfer->rangeMismatch = false;
        if (next == NextTry::FromZero) {
            startedOver = true;
            if (!restartFromZero(*transfer)) {
                result = CURLE_WRITE_ERROR;
                break;
            }
        } else {
            resumed = true;
            // What is in hand stays; what is asked for starts behind it.
            transfer->offset = transfer->received;
        }
    }
    if (result != CURLE_OK)
        out->failure = describeFailure(handle, result, proxy != nullptr && *proxy);
    curl.reset();

    // Every byte in the file and hashed, then on the disk: the package is
    // verified and installed only from a file that a power cut keeps.
    bool written = finishPackageWriter(&transfer->writer, out->sha1);
    if (written && result == CURLE_OK) written = flushToDisk(transfer->file.get()).ok();
    FILE* raw = transfer->file.release();
    bool closed = raw != nullptr && std::fclose(raw) == 0;
    if (result == CURLE_OK && !(written && closed)) {
        result = CURLE_WRITE_ERROR;
        out->failure = curl_easy_strerror(result);
    }
    if (result != CURLE_OK) {
        removeTransferFile(*transfer);
        out->sha1[0] = '\0';
        statusSink(statusTarget, kTransferFailedLineFormat, static_cast<int>(result));
        return false;
    }
    out->fileName = transfer->fileName;
    return true;
}

int downloadPackage(const char* url, const char* proxy, char* nameOut, int nameCapacity) {
    return downloadPackageWith(DownloadLimits{}, url, proxy, nameOut, nameCapacity);
}

int downloadPackageWith(const DownloadLimits& limits, const char* url, const char* proxy,
                        char* nameOut, int nameCapacity) {
    FetchedPackage package;
    bool fetched = fetchPackage(limits, url, proxy, &package);
    // A refused name or a file that could not be made hands nothing back.
    if (!fetched && package.tries == 0) return 0;
    if (fetched && !renameReplacing(package.fileName.c_str(), package.localName.c_str()).ok()) {
        // The name is taken by something a file cannot replace (a directory).
        removeFile(package.fileName.c_str());
        statusSink(statusTarget, kCouldNotOpenLine, printableText(package.localName).c_str());
        return 0;
    }
    if (nameOut != nullptr && nameCapacity > 0) {
        // The whole buffer is written: the name, then zero bytes. The last
        // byte always stays zero, so the name is terminated in any capacity.
        size_t capacity = static_cast<size_t>(nameCapacity);
        size_t length = std::min(package.localName.size(), capacity - 1);
        memcpy(nameOut, package.localName.data(), length);
        memset(nameOut + length, 0, capacity - length);
    }
    return fetched ? 1 : 0;
}
