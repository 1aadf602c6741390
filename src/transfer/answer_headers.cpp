#include "transfer/answer_headers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// HTTP's rule for a Last-Modified that may serve as a strong validator.
constexpr long kStrongDateMarginSeconds = 60;
// Ranges below 1/16 of the minimum would cost more in requests than they save.
constexpr uint64_t kSmallestRangeShare = 16;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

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

}  // namespace

void readAnswerHeader(std::string_view line, AnswerHeaders* answer) {
    if (line.rfind("HTTP/", 0) == 0) {
        size_t space = line.find(' ');
        *answer = AnswerHeaders{};
        answer->status =
            space == std::string_view::npos
                ? 0
                : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    } else if (startsWithNoCase(line, "content-length:")) {
        answer->contentLength = std::strtoll(headerValue(line, 15).c_str(), nullptr, 10);
    } else if (startsWithNoCase(line, "content-range:")) {
        // "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
        std::string value = headerValue(line, 14);
        long long first = -1, last = -1, total = -1;
        if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) >= 2) {
            answer->rangeStart = first;
            answer->rangeTotal = total;
        }
    } else if (startsWithNoCase(line, "etag:")) {
        answer->entityTag = headerValue(line, 5);
    } else if (startsWithNoCase(line, "last-modified:")) {
        answer->lastModified = headerValue(line, 14);
    } else if (startsWithNoCase(line, "date:")) {
        answer->date = headerValue(line, 5);
    } else if (startsWithNoCase(line, "accept-ranges:")) {
        std::string value = headerValue(line, 14);
        answer->acceptsByteRanges = value.size() == 5 && startsWithNoCase(value, "bytes");
    }
}

std::string strongValidator(const AnswerHeaders& answer) {
    if (isEntityTag(answer.entityTag)) return answer.entityTag;
    if (answer.lastModified.empty() || answer.date.empty()) return {};
    time_t modified = curl_getdate(answer.lastModified.c_str(), nullptr);
    time_t date = curl_getdate(answer.date.c_str(), nullptr);
    if (modified < 0 || date < 0 || date - modified < kStrongDateMarginSeconds) return {};
    return answer.lastModified;
}

bool isEntityTag(const std::string& validator) {
    // A weak tag starts with "W/"; a strong one is a quoted string.
    return validator.size() >= 2 && validator.front() == '"' && validator.back() == '"';
}

bool allowsSeveralRanges(const AnswerHeaders& answer, uint64_t minimumBytes) {
    return answer.status == 200 && answer.contentLength >= 0 &&
           static_cast<uint64_t>(answer.contentLength) >= minimumBytes &&
           answer.acceptsByteRanges && !strongValidator(answer).empty();
}

uint64_t nextRangeSize(uint64_t remaining, int connections, uint64_t minimumBytes) {
    uint64_t share = remaining / static_cast<uint64_t>(std::max(connections, 1));
    uint64_t smallest = std::max<uint64_t>(minimumBytes / kSmallestRangeShare, 1);
    share = std::clamp(share, smallest, std::max(minimumBytes, smallest));
    return std::min(share, remaining);
}
