#include "transfer/url_text.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace {

// At most 258 bytes: the name and its terminating zero fit a path buffer.
constexpr size_t kMaxLocalName = kLocalNameCapacity - 1;

// A byte that is not a hexadecimal digit counts as 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// `text` with every "%" and two characters after it as the byte they spell;
// a "%" with fewer than two characters after it stays as it is.
std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '%' && i + 2 < text.size()) {
            decoded.push_back(
                static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 3;
        } else {
            decoded.push_back(text[i]);
            ++i;
        }
    }
    return decoded;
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
    std::string name = percentDecoded(std::string(url + start, end - start));
    if (name.size() > kMaxLocalName) name.resize(kMaxLocalName);
    // A decoded zero byte ends the name.
    name.resize(strnlen(name.c_str(), name.size()));
    return name;
}

bool isAcceptableLocalName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

namespace {

// Where the authority of `url` begins, as libcurl reads it: after a scheme
// and the slashes that follow it (libcurl takes one to three), or at the
// start when the text has no scheme (libcurl then guesses one, and a "://"
// further on, in a query for instance, is no scheme).
size_t authorityStart(const std::string& url) {
    size_t i = 0;
    if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
        while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) ||
                                  url[i] == '+' || url[i] == '-' || url[i] == '.')) {
            ++i;
        }
    }
    if (i == 0 || i >= url.size() || url[i] != ':' || i + 1 >= url.size() || url[i + 1] != '/')
        return 0;
    ++i;
    while (i < url.size() && url[i] == '/') ++i;
    return i;
}

// The user name and password of `url`'s authority as this file reads it,
// without the '@'; empty when it has none. `at` receives the position of the '@'.
std::string authorityCredentials(const std::string& url, size_t* at) {
    size_t start = authorityStart(url);
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    if (end == start) return {};
    size_t last = url.rfind('@', end - 1);
    if (last == std::string::npos || last < start) return {};
    *at = last;
    return url.substr(start, last - start);
}

struct CurlUrlCleanup {
    void operator()(CURLU* parsed) const { curl_url_cleanup(parsed); }
};
struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// One part of `parsed` as it stands in the url (not decoded); empty when absent.
std::string partOf(CURLU* parsed, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(parsed, part, &raw, 0) != CURLUE_OK) return {};
    CurlText text(raw);
    return text ? std::string(text.get()) : std::string();
}

// The credentials as libcurl, which makes the request, reads them, found
// in `url` in front of the '@' that ends them: "user:password", "user",
// ":password". Empty when libcurl finds none or refuses the url.
std::string libraryCredentials(const std::string& url, size_t* at) {
    std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
    // The flags of a url handed to a transfer: a scheme guessed where none
    // is given, and any scheme parsed (it fails in the transfer, later).
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return {};
    }
    std::string user = partOf(parsed.get(), CURLUPART_USER);
    std::string password = partOf(parsed.get(), CURLUPART_PASSWORD);
    if (user.empty() && password.empty()) return {};
    for (const std::string& candidate : {user + ":" + password, user + ":", user}) {
        if (candidate.empty()) continue;
        size_t found = url.find(candidate + "@");
        if (found != std::string::npos) {
            *at = found + candidate.size();
            return candidate;
        }
    }
    return {};
}

// The user name and password of `url`, without the '@': libcurl's reading
// where it has one, else this file's own (for a text libcurl refuses but
// that may still hold them). `at` receives the position of the '@'.
std::string credentialsOf(const std::string& url, size_t* at = nullptr) {
    size_t ignored = 0;
    if (at == nullptr) at = &ignored;
    std::string found = libraryCredentials(url, at);
    return found.empty() ? authorityCredentials(url, at) : found;
}

// `text` with every `credentials` that stands before an '@', as in the
// authority it came from, written as "***". Only there: a short user name
// alone would match parts of ordinary words.
void hideCredentials(std::string& text, const std::string& credentials) {
    if (credentials.empty()) return;
    const std::string secret = credentials + "@";
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4)) {
        text.replace(at, secret.size(), "***@");
    }
}

}  // namespace

std::string redactedUrl(const std::string& url) {
    size_t at = 0;
    std::string credentials = credentialsOf(url, &at);
    if (credentials.empty()) return url;
    return url.substr(0, at - credentials.size()) + "***" + url.substr(at);
}

std::string redactedText(const std::string& text, const std::string& url) {
    std::string credentials = credentialsOf(url);
    std::string shown = text;
    hideCredentials(shown, credentials);
    // The local name of a url without a path holds them decoded.
    hideCredentials(shown, percentDecoded(credentials));
    return shown;
}
