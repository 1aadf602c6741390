#include "protocol/line_text.h"

#include <algorithm>

#include "platform/text_encoding.h"

namespace {

bool isControlByte(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

void appendEscaped(std::string& out, char c) {
    static const char kDigits[] = "0123456789ABCDEF";
    unsigned char byte = static_cast<unsigned char>(c);
    out += "\\x";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

}  // namespace

bool hasControlByte(std::string_view text) {
    for (char c : text) {
        if (isControlByte(c)) return true;
    }
    return false;
}

std::string printableText(std::string_view text) {
    static const char kCutMark[] = "...";
    const size_t room = kMaxEchoBytes - (sizeof kCutMark - 1);
    std::string printable;
    printable.reserve(std::min(text.size(), kMaxEchoBytes));
    // Where a cut may fall: the end of the last whole piece (a character or
    // an escape) that leaves room for the mark.
    size_t cut = 0;
    for (size_t at = 0; at < text.size() && printable.size() <= kMaxEchoBytes;) {
        if (printable.size() <= room) cut = printable.size();
        size_t length = utf8SequenceLength(text, at);
        if (length == 0 || (length == 1 && isControlByte(text[at]))) {
            // A control byte, or a byte of no well-formed sequence (a name
            // read in another code page, a cut sequence): escaped alone, so
            // that a valid sequence right after it is kept.
            appendEscaped(printable, text[at]);
            ++at;
            continue;
        }
        printable.append(text, at, length);
        at += length;
    }
    if (printable.size() <= kMaxEchoBytes) return printable;
    printable.resize(cut);
    printable += kCutMark;
    return printable;
}
