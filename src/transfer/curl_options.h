#pragma once
// The libcurl handle of one connection of a package's transfer: the options
// every connection shares (limits, schemes, proxy, sockets, callbacks) and
// the journal's words for how it failed.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "transfer/download.h"

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct CurlMultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiCleanup>;

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// The callbacks of one connection, all given `data`.
struct ConnectionCallbacks {
    curl_write_callback body;
    curl_write_callback header;
    curl_xferinfo_callback progress;
    void* data;
};

// Every option of a connection but those of one request. `url` decides
// whether redirects may leave https. False when libcurl refused one: a
// transfer without its limits or its scheme restriction is not run at all.
bool setConnectionOptions(CURL* handle, const char* url, const char* proxy,
                          const DownloadLimits& limits, const ConnectionCallbacks& callbacks);

// The journal's words for a failed transfer: the HTTP status and who sent
// it, else libcurl's text for its result.
std::string describeFailure(CURL* handle, CURLcode result, bool viaProxy);
