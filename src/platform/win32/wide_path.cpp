#include "platform/win32/wide_path.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/text_encoding.h"

namespace {

// Directory calls refuse names of MAX_PATH - 12 units and more (room is kept
// for an 8.3 file name inside), file calls names of MAX_PATH and more,
// unless the name has the \\?\ form, which only the length of a UNICODE_STRING
// bounds.
constexpr size_t kLongPathFrom = MAX_PATH - 12;

std::unique_ptr<wchar_t[]> emptyWidePath() {
    auto empty = std::make_unique<wchar_t[]>(1);
    empty[0] = L'\0';
    return empty;
}

std::unique_ptr<wchar_t[]> ownedCopy(const std::wstring& text) {
    auto copy = std::make_unique<wchar_t[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

bool isSlash(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool isDriveAbsolute(const std::wstring& path) {
    return path.size() >= 3 &&
           ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
           path[1] == L':' && isSlash(path[2]);
}

bool isUncPath(const std::wstring& path) {
    return path.size() >= 3 && isSlash(path[0]) && isSlash(path[1]) && path[2] != L'?' &&
           path[2] != L'.';
}

// A long absolute path in the \\?\ form. That form is taken literally (no
// '/' becomes '\', no "." or ".." is resolved), so the path is made full
// first, as the system would have done to the short form.
std::wstring longPathForm(const std::wstring& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    if (isUncPath(full)) return L"\\\\?\\UNC\\" + full.substr(2);
    if (isDriveAbsolute(full)) return L"\\\\?\\" + full;
    return path;
}

}  // namespace

std::unique_ptr<wchar_t[]> toWidePath(const char* path) {
    if (path == nullptr || path[0] == '\0') return emptyWidePath();
    int length = static_cast<int>(std::strlen(path));
    int units = MultiByteToWideChar(CP_UTF8, 0, path, length, nullptr, 0);
    if (units <= 0) return emptyWidePath();
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, path, length, wide.data(), units) != units) {
        return emptyWidePath();
    }
    if (wide.size() >= kLongPathFrom && (isDriveAbsolute(wide) || isUncPath(wide))) {
        return ownedCopy(longPathForm(wide));
    }
    return ownedCopy(wide);
}

bool utf8ToWide(const char* text, std::wstring* out) {
    int length = static_cast<int>(std::strlen(text));
    if (length == 0) {
        out->clear();
        return true;
    }
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (units <= 0) return false;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide.data(), units) !=
        units) {
        return false;
    }
    *out = std::move(wide);
    return true;
}

bool fromWidePath(const wchar_t* path, std::string& out) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    std::string text(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, path, -1, text.data(), bytes, nullptr, nullptr) != bytes) {
        return false;
    }
    text.resize(static_cast<size_t>(bytes) - 1);
    out = std::move(text);
    return true;
}

bool legacyCodePageToUtf8(std::string_view text, std::string& utf8) {
    if (text.empty()) {
        utf8.clear();
        return true;
    }
    int length = static_cast<int>(text.size());
    int units = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (units <= 0) return false;
    std::wstring wide(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), units) != units) {
        return false;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    std::string converted(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, converted.data(), bytes, nullptr,
                            nullptr) != bytes) {
        return false;
    }
    utf8 = std::move(converted);
    return true;
}
