#include "install/download.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "install/status_stream.h"
#include "platform/files.h"

namespace {

constexpr size_t kMaxLocalName = kLocalNameCapacity - 1;

// A loopback client must not make the service read local files or speak
// any other protocol with the service's rights.
constexpr const char* kAllowedProtocols = "http,https";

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
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        statusSink(statusTarget, "ERROR 2.6: Couldn't init curl!\r\n");
        return 0;
    }
    std::string localName = localNameFromUrl(url);
    FileOwner file(isAcceptableLocalName(localName) ? openFile(localName.c_str(), "wb") : nullptr);
    if (!file) {
        statusSink(statusTarget, "ERROR 1.0: Couldn't open %s for writing\r\n", localName.c_str());
        return 0;
    }

    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, file.get());
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, transferProgress);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (proxy != nullptr) {
        // An empty text is passed on as given: libcurl then uses no proxy at all.
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy);
    }
    // Any other scheme fails in the transfer with result 1 (unsupported
    // protocol) before the url is touched.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    // Signal dispositions are process-wide and the service runs more than one
    // thread: libcurl must not install or restore handlers from this one.
    // SIGPIPE is ignored by the service and every send passes MSG_NOSIGNAL.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

    CURLcode result = curl_easy_perform(handle);
    curl.reset();
    file.reset();

    if (nameOut != nullptr && nameCapacity > 0) {
        // The whole buffer is written: the name, then zero bytes. The last
        // byte always stays zero, so the name is terminated in any capacity.
        size_t capacity = static_cast<size_t>(nameCapacity);
        size_t length = localName.size() < capacity - 1 ? localName.size() : capacity - 1;
        memcpy(nameOut, localName.data(), length);
        memset(nameOut + length, 0, capacity - length);
    }
    if (result != CURLE_OK) {
        statusSink(statusTarget, "ERROR 2.7 curl_easy_perform returned %d\r\n",
                   static_cast<int>(result));
        return 0;
    }
    return 1;
}
