// The service's own INI reader, the same on every system. Every call opens,
// reads and closes the file, so calls from the main thread and the service
// thread share no state.

#include "platform/profile.h"

#include <cerrno>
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

constexpr std::string_view kUtf16BigEndianMark = "\xFE\xFF";
constexpr std::string_view kUtf32LittleEndianMark = std::string_view("\xFF\xFE\x00\x00", 4);
constexpr std::string_view kUtf32BigEndianMark = std::string_view("\x00\x00\xFE\xFF", 4);

// The encoding of text that the reader cannot decode, by its first bytes;
// nullptr for text it reads. A mark names UTF-16 BE or UTF-32; without a
// mark, a zero byte beside a non-zero one at the start is UTF-16's form of
// an ASCII character ('[' or ';' as INI text begins), which no text in the
// encodings the reader knows starts with. Zero bytes further in are left
// to the line reader as before: a file padded with them after a power cut
// still gives the values before them.
const char* undecodableEncoding(std::string_view bytes) {
    if (bytes.starts_with(kUtf32LittleEndianMark) || bytes.starts_with(kUtf32BigEndianMark)) {
        return "UTF-32";
    }
    if (bytes.starts_with(kUtf16BigEndianMark)) return "UTF-16 big-endian";
    if (bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0')) {
        return bytes[1] == '\0' ? "UTF-16 little-endian without a byte-order mark"
                                : "UTF-16 big-endian without a byte-order mark";
    }
    return nullptr;
}

// The file's text in UTF-8, whichever of the encodings an editor saves it
// in: UTF-8 with or without its mark, UTF-16 LE with its mark, or, when the
// bytes are no UTF-8, the system's legacy code page (a file saved as "ANSI"
// on Windows; on POSIX such bytes are kept as they are). False, with the
// reason, for text in another encoding (see undecodableEncoding): read as
// any of these, it would give other values than its author wrote, or none.
bool profileTextAsUtf8(std::string& bytes, std::string& text, std::string& reason) {
    std::string_view view(bytes);
    if (const char* encoding = undecodableEncoding(view)) {
        reason = std::string("it is ") + encoding +
                 " text; save it as UTF-8 or as UTF-16 LE with its byte-order mark";
        return false;
    }
    if (view.starts_with(kUtf8Mark)) {
        text = bytes.substr(kUtf8Mark.size());
    } else if (view.starts_with(kUtf16LittleEndianMark)) {
        text = utf16LittleEndianToUtf8(view.substr(kUtf16LittleEndianMark.size()));
    } else if (isValidUtf8(view) || !legacyCodePageToUtf8(view, text)) {
        text = std::move(bytes);
    }
    return true;
}

// Why a file that exists cannot be read, by the C runtime's number, which
// both back-ends give (the Windows one maps its own codes onto it).
std::string unreadableReason(const FileResult& failure) {
    const char* what = nullptr;
    switch (failure.number) {
        case EMFILE:
            what = "too many open files";
            break;
        case ENFILE:
            what = "too many open files in the system";
            break;
        case EACCES:
        case EPERM:
            what = "access denied";
            break;
        case EISDIR:
            what = "it is a directory";
            break;
        case EIO:
            what = "an input/output error";
            break;
        case ENOMEM:
            what = "not enough memory";
            break;
        default:
            what = "it cannot be opened or read";
            break;
    }
    return std::string(what) + " (error " + std::to_string(failure.number) + ")";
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
                              size_t capacity, const char* path, ProfileOutcome* outcome) {
    ProfileOutcome local;
    ProfileOutcome& told = outcome != nullptr ? *outcome : local;
    told = ProfileOutcome{};
    std::string_view fallback = defaultValue ? defaultValue : "";
    auto result = [&](std::string_view value, bool fromFile) {
        told.fromFile = fromFile;
        told.fullLength = value.size();
        return cutToCapacity(value, capacity);
    };
    if (!section || !key || !path || path[0] == '\0') {
        told.file = ProfileFileState::Missing;
        return result(fallback, false);
    }

    std::string bytes;
    FileResult failure;
    if (!readWholeFile(path, &bytes, &failure)) {
        if (failure.error == FileError::NotFound) {
            told.file = ProfileFileState::Missing;
        } else {
            told.file = ProfileFileState::Unreadable;
            told.reason = unreadableReason(failure);
        }
        return result(fallback, false);
    }
    std::string contents;
    if (!profileTextAsUtf8(bytes, contents, told.reason)) {
        told.file = ProfileFileState::Undecodable;
        return result(fallback, false);
    }

    std::string value;
    if (!findValue(contents, section, key, value)) return result(fallback, false);
    return result(value, true);
}
