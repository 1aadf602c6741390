#include "platform/win32/wide_path.h"

#include <windows.h>

#include <cstring>

std::unique_ptr<wchar_t[]> toWidePath(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        auto empty = std::make_unique<wchar_t[]>(1);
        empty[0] = L'\0';
        return empty;
    }
    // The size asked for includes the terminator; the conversion itself takes
    // the bytes without it, and the last unit is terminated by hand.
    int units = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (units <= 0) return toWidePath("");
    auto wide = std::make_unique<wchar_t[]>(static_cast<size_t>(units));
    int converted = MultiByteToWideChar(CP_UTF8, 0, path, static_cast<int>(std::strlen(path)),
                                        wide.get(), units);
    if (converted <= 0) return toWidePath("");
    wide[static_cast<size_t>(units) - 1] = L'\0';
    return wide;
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
