// The service's own INI reader, the same on every system. Every call opens,
// reads and closes the file, so calls from the main thread and the service
// thread share no state.

#include "platform/profile.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/text_encoding.h"

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LittleEndianMark = "\xFF\xFE";

// UTF-16 LE (after its mark) as UTF-8. A surrogate without its partner and
// an odd last byte become U+FFFD rather than ending the text early.
std::string utf16LittleEndianToUtf8(std::string_view bytes) {
    std::string utf8;
    utf8.reserve(bytes.size());
    auto unitAt = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            uint32_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(utf8, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        appendUtf8(utf8, unit);  // a lone surrogate goes in as U+FFFD
    }
    if (i < bytes.size()) appendUtf8(utf8, 0xFFFD);
    return utf8;
}

// The file's text in UTF-8, whichever of the encodings an editor saves it
// in: UTF-8 with or without its mark, UTF-16 LE with its mark, or, when the
// bytes are no UTF-8, the system's legacy code page (a file saved as "ANSI"
// on Windows; on POSIX such bytes are kept as they are).
std::string profileTextAsUtf8(std::string bytes) {
    std::string_view view(bytes);
    if (view.starts_with(kUtf8Mark)) return bytes.substr(kUtf8Mark.size());
    if (view.starts_with(kUtf16LittleEndianMark)) {
        return utf16LittleEndianToUtf8(view.substr(kUtf16LittleEndianMark.size()));
    }
    if (isValidUtf8(view)) return bytes;
    std::string converted;
    if (legacyCodePageToUtf8(view, converted)) return converted;
    return bytes;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names compare in ASCII only, so the result never depends on the locale.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

std::string cutToCapacity(std::string_view text, size_t capacity) {
    if (capacity == 0) return std::string();
    return std::string(text.substr(0, capacity - 1));
}

// Finds the value of `key` in the first section named `section`. False when
// the file has no such section, or that section has no such key.
bool findValue(const std::string& contents, std::string_view section, std::string_view key,
               std::string& value) {
    std::string_view rest(contents);
    bool inSection = false;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;

        if (line.front() == '[') {
            // A later section of the same name is never consulted.
            if (inSection) return false;
            std::string_view name = line.substr(1);
            size_t close = name.find(']');
            if (close != std::string_view::npos) name = name.substr(0, close);
            inSection = sameName(trim(name), section);
            continue;
        }
        if (!inSection) continue;

        size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        if (!sameName(trim(line.substr(0, equals)), key)) continue;
        value.assign(unquote(trim(line.substr(equals + 1))));
        return true;
    }
    return false;
}

}  // namespace

std::string readProfileString(const char* section, const char* key, const char* defaultValue,
                              size_t capacity, const char* path) {
    std::string_view fallback = defaultValue ? defaultValue : "";
    if (!section || !key || !path) return cutToCapacity(fallback, capacity);

    std::string bytes;
    if (!readWholeFile(path, &bytes)) return cutToCapacity(fallback, capacity);
    std::string contents = profileTextAsUtf8(std::move(bytes));

    std::string value;
    if (!findValue(contents, section, key, value)) return cutToCapacity(fallback, capacity);
    return cutToCapacity(value, capacity);
}
