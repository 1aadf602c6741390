#include "client/curl_text.h"

#include <curl/curl.h>

const char* curlResultText(int code) {
    // curl_easy_strerror needs no initialisation and does not touch the
    // network; the client links libcurl for this one call.
    return curl_easy_strerror(static_cast<CURLcode>(code));
}
