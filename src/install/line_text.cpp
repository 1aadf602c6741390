#include "install/line_text.h"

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
    std::string printable;
    printable.reserve(text.size());
    for (char c : text) {
        if (!isControlByte(c)) {
            printable.push_back(c);
            continue;
        }
        unsigned char byte = static_cast<unsigned char>(c);
        printable += "\\x";
        printable.push_back(kDigits[byte >> 4]);
        printable.push_back(kDigits[byte & 0x0F]);
    }
    return printable;
}
