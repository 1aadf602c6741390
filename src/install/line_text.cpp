#include "install/line_text.h"

#include <algorithm>

namespace {

bool isControlByte(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool hasControlByte(std::string_view text) {
    for (char c : text) {
        if (isControlByte(c)) return true;
    }
    return false;
}

std::string printableText(std::string_view text) {
    static const char kDigits[] = "0123456789ABCDEF";
    static const char kCutMark[] = "...";
    const size_t room = kMaxEchoBytes - (sizeof kCutMark - 1);
    std::string printable;
    printable.reserve(std::min(text.size(), kMaxEchoBytes));
    // The output's length before the last character that began, so that a
    // cut never splits an escape or a UTF-8 sequence.
    size_t lastBoundary = 0;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        bool continuation = (byte & 0xC0) == 0x80;
        if (!continuation) lastBoundary = printable.size();
        if (!isControlByte(c)) {
            printable.push_back(c);
        } else {
            printable += "\\x";
            printable.push_back(kDigits[byte >> 4]);
            printable.push_back(kDigits[byte & 0x0F]);
        }
        if (printable.size() > kMaxEchoBytes) break;
    }
    if (printable.size() <= kMaxEchoBytes) return printable;
    // Too long: cut back to a character boundary that leaves room for the mark.
    size_t cut = std::min(lastBoundary, room);
    while (cut > 0 && cut < printable.size() &&
           (static_cast<unsigned char>(printable[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    // An escape is four bytes; a cut inside one goes back to its backslash.
    for (size_t back = 1; back <= 3 && back <= cut; ++back) {
        if (printable.compare(cut - back, 2, "\\x") == 0) {
            cut -= back;
            break;
        }
    }
    printable.resize(cut);
    printable += kCutMark;
    return printable;
}
