#pragma once
// What the client can add to the service's line for a failed transfer,
// "ERROR 2.7 curl_easy_perform returned N": the line holds only libcurl's
// result code, but the client knows the url and the proxy it asked for.

#include <optional>
#include <string>

// The host and port that `address` names ("http://user:pw@host:8080/a.zip"
// gives "host:8080", "https://host/x" gives "host:443", a proxy given as
// "host:3128" gives "host:3128"). Credentials never appear in the result.
// Empty when no host can be read from it.
std::string hostAndPort(const std::string& address, const char* defaultScheme);

// One sentence, without the program's name, on what result `code` means for
// this request, naming the server or the proxy it concerns and, where the
// service's own lines say more, `outcomeLog` (where those lines show); empty
// for a code about which the client knows nothing more than libcurl's own
// text. The line holds no HTTP status: for 22 the hint says an error status
// came, never which.
std::string transferHint(int code, const std::string& url, const std::optional<std::string>& proxy,
                         const std::string& outcomeLog);
