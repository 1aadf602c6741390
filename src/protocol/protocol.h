#pragma once
// The words that the service and its clients agree on: where the service
// listens, how a message ends, the command words and parameter names of a
// request, and the replies and status lines that come back. Both sides take
// them from here, so that neither can drift from the other.

#include <cstddef>
#include <cstdint>

constexpr uint16_t kCommandPort = 55569;
constexpr const char* kCommandHost = "127.0.0.1";

// Every request, and every reply of the short commands, ends with this: a
// request is its command word and one "name=value" line per parameter, each
// ending in CR LF, then an empty line.
constexpr char kEndOfMessage[] = "\r\n\r\n";
constexpr size_t kEndOfMessageLength = sizeof kEndOfMessage - 1;
constexpr const char* kLineEnd = "\r\n";

// The command words. The service compares each over its own length only, in
// the order of its table, so a request naming a longer word still matches.
constexpr const char* kBounceCommand = "bounce";
constexpr const char* kEngineVersionCommand = "get_engine_version";
constexpr const char* kModelVersionCommand = "get_model_version";
constexpr const char* kDownloadCommand = "download";

// The parameter names: get_model_version takes the language code; download
// takes the url, the compression, the digest and, optionally, the proxy.
constexpr const char* kLanguageCodeParameter = "langCode";
constexpr const char* kUrlParameter = "url";
constexpr const char* kCompressionParameter = "compression";
constexpr const char* kSha1Parameter = "sha1";
constexpr const char* kProxyParameter = "proxy";

// The reply to bounce, sent before the restart begins.
constexpr const char* kBounceReply = "bouncing";
// The version reported where there is no version file to read: for
// get_model_version, no model is installed for the language.
constexpr const char* kNoVersion = "0.0.0";

// The lines of a download's reply, each ending in CR LF: progress lines, then
// either the success line or an error line. Every error line starts with
// kErrorLinePrefix and its number (protocol/numbered_lines.h).
constexpr const char* kCompleteLine = "COMPLETE";
constexpr const char* kProgressLinePrefix = "DOWNLOAD: ";
constexpr const char* kProgressLineFormat = "DOWNLOAD: %f\r\n";
constexpr const char* kErrorLinePrefix = "ERROR ";
