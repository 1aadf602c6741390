#include "client/reply.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "protocol/protocol.h"
#include "protocol/reply_lines.h"

namespace {

const std::string kVersionEnd = kEndOfMessage;
const std::string kProgressPrefix = kProgressLinePrefix;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The fraction of a progress line: a plain decimal number, nothing after it.
bool parseFraction(const std::string& digits, double* fraction) {
    if (digits.empty() || digits.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    double value = 0.0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || stop != end || !std::isfinite(value)) return false;
    *fraction = value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value);
    return true;
}

}  // namespace

bool versionReplyText(const std::string& reply, std::string* text) {
    // The size test comes first because the subtraction would wrap for a shorter reply.
    if (reply.size() < kVersionEnd.size() ||
        reply.compare(reply.size() - kVersionEnd.size(), kVersionEnd.size(), kVersionEnd) != 0) {
        return false;
    }
    *text = reply.substr(0, reply.size() - kVersionEnd.size());
    return true;
}

ReplyLine classifyReplyLine(const std::string& text) {
    ReplyLine line;
    line.text = text;
    if (text == kCompleteLine) {
        line.kind = ReplyLineKind::Complete;
    } else if (isErrorLine(text)) {
        line.kind = ReplyLineKind::Error;
    } else if (startsWith(text, kProgressPrefix) &&
               parseFraction(text.substr(kProgressPrefix.size()), &line.fraction)) {
        line.kind = ReplyLineKind::Progress;
    }
    return line;
}

void splitReplyLines(ReplyLineSplitter* splitter, const char* bytes, size_t count,
                     std::vector<ReplyLine>* lines) {
    // Only the new bytes and the one before them can complete a CR LF.
    size_t searchFrom = splitter->pending.empty() ? 0 : splitter->pending.size() - 1;
    splitter->pending.append(bytes, count);
    size_t lineStart = 0;
    for (;;) {
        // With "COMPLETE\r" pending and "\n" arriving, the search starts at 8 and finds the pair
        // there.
        size_t end = splitter->pending.find("\r\n", searchFrom);
        if (end == std::string::npos) break;
        lines->push_back(classifyReplyLine(splitter->pending.substr(lineStart, end - lineStart)));
        lineStart = end + 2;
        searchFrom = lineStart;
    }
    // Without a full line lineStart is 0, so nothing is erased and the part waits.
    splitter->pending.erase(0, lineStart);
}
