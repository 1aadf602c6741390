#include "client/transfer_hint.h"

#include <cctype>

namespace {

// libcurl's result codes that the service's transfers end with.
enum TransferCode {
    // These values must stay equal to libcurl's numbers, because the code is compared with them as
    // a plain int.
    kUnsupportedProtocol = 1,
    kMalformedUrl = 3,
    kUnresolvedProxy = 5,
    kUnresolvedHost = 6,
    kNoConnection = 7,
    kPartialFile = 18,
    kHttpError = 22,
    kWriteError = 23,
    kTimedOut = 28,
    kTlsHandshake = 35,
    kAbortedByService = 42,
    kTooManyRedirects = 47,
    kEmptyReply = 52,
    kReceiveError = 56,
    kCertificateRefused = 60,
};

std::string lowerCase(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The named machine: "the proxy host:3128", "host:443".
std::string proxyName(const std::optional<std::string>& proxy) {
    std::string where = proxy ? hostAndPort(*proxy, "http") : "";
    return where.empty() ? "the proxy" : "the proxy " + where;
}

std::string serverName(const std::string& url) {
    std::string where = hostAndPort(url, "http");
    return where.empty() ? "the package server" : "the package server " + where;
}

}  // namespace

std::string hostAndPort(const std::string& address, const char* defaultScheme) {
    std::string scheme = defaultScheme;
    size_t start = 0;
    size_t separator = address.find("://");
    if (separator != std::string::npos) {
        scheme = lowerCase(address.substr(0, separator));
        start = separator + 3;
    }
    size_t end = address.find_first_of("/?#", start);
    std::string authority =
        address.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' counts, since a password may hold one itself: "user:p@w@host:8080" becomes
    // "host:8080". Cutting at the first would leave "w@" in text shown to the user.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return "";

    // A port after the host, or after an IPv6 address in brackets.
    size_t colon = authority.rfind(':');
    // Colons inside the brackets belong to the address. In "[::1]" the last colon is at 2, before
    // the bracket at 4, so there is no port and http gives "[::1]:80"; in "[::1]:8080" the colon
    // at 5 is behind the bracket and the text stays as it is.
    size_t bracket = authority.rfind(']');
    bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    // A port with no host before it, as in ":8080", counts as no host.
    if (hasPort) return colon == 0 ? "" : authority;
    if (scheme == "https") return authority + ":443";
    if (scheme == "http") return authority + ":80";
    return authority;
}

std::string transferHint(int code, const std::string& url, const std::optional<std::string>& proxy,
                         const std::string& outcomeLog) {
    switch (code) {
        case kUnsupportedProtocol:
            return "the url, or a redirect on the way, is not http or https (a redirect from "
                   "https to http is refused)";
        case kMalformedUrl:
            return "the service could not read the url";
        case kUnresolvedProxy:
            return "the service cannot resolve the name of " + proxyName(proxy);
        case kUnresolvedHost:
            return "the service cannot resolve the name of " + serverName(url);
        case kNoConnection:
            return "nothing accepts connections at " + (proxy ? proxyName(proxy) : serverName(url));
        case kPartialFile:
        case kReceiveError:
        case kEmptyReply:
            return "the connection to " + (proxy ? proxyName(proxy) : serverName(url)) +
                   " ended before the whole package came";
        case kHttpError:
            // The service's line carries libcurl's code only; its journal
            // line has the status and whether the proxy sent it.
            if (proxy) {
                return serverName(url) + " or " + proxyName(proxy) +
                       " answered with an HTTP error status (400 or more); " + outcomeLog +
                       " shows which status and which of the two sent it";
            }
            return serverName(url) + " answered with an HTTP error status (400 or more); " +
                   outcomeLog + " shows which";
        case kWriteError:
            return "the service could not write the package into its download directory (a "
                   "full disk, for example)";
        case kTimedOut:
            return "no connection within 30 s, or less than 1 byte/s for 60 s, from " +
                   (proxy ? proxyName(proxy) : serverName(url));
        case kTlsHandshake:
        case kCertificateRefused:
            return "the service does not trust the certificate of " + serverName(url) +
                   ", or the TLS handshake failed";
        case kAbortedByService:
            return "the service is stopping and ended the transfer";
        case kTooManyRedirects:
            return "more than 10 redirects";
        default:
            return "";
    }
}
