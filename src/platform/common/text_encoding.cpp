/*
 * Checks and writes UTF-8 one code point at a time. utf8SequenceLength judges a single sequence,
 * and isValidUtf8 walks a text by the lengths it returns. appendUtf8 goes the other way, from code
 * point to bytes.
 */
#include "platform/text_encoding.h"

size_t utf8SequenceLength(std::string_view text, size_t at) {
    if (at >= text.size()) return 0;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;

    // The second byte's range depends on the lead: it is what rules out the
    // overlong forms (E0, F0), the surrogates (ED) and values past U+10FFFF
    // (F4); every further byte is a plain continuation byte.
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // 80 to BF cannot start a sequence, C0 and C1 would only begin overlong forms, and F5
        // upward lies past U+10FFFF.
        return 0;
    }
    // Must come before the later bytes are read, which would otherwise run past the end of a
    // cut-off sequence.
    if (text.size() - at < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

bool isValidUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t length = utf8SequenceLength(text, at);
        // Zero has to end the walk, or `at` would never advance.
        if (length == 0) return false;
        at += length;
    }
    return true;
}

void appendUtf8(std::string& out, uint32_t codePoint) {
    if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) codePoint = 0xFFFD;
    auto put = [&](uint32_t bits) { out.push_back(static_cast<char>(bits)); };
    if (codePoint < 0x80) {
        put(codePoint);
    } else if (codePoint < 0x800) {
        put(0xC0 | (codePoint >> 6));
        put(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // U+20AC becomes E2 82 AC: its top four bits are 2, the middle six 02, the low six 2C.
        put(0xE0 | (codePoint >> 12));
        put(0x80 | ((codePoint >> 6) & 0x3F));
        put(0x80 | (codePoint & 0x3F));
    } else {
        put(0xF0 | (codePoint >> 18));
        put(0x80 | ((codePoint >> 12) & 0x3F));
        put(0x80 | ((codePoint >> 6) & 0x3F));
        put(0x80 | (codePoint & 0x3F));
    }
}
