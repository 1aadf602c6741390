// The system's INI reader, with its own rules: names compare without regard
// to letter case, one pair of quotes around a value is dropped, and a value
// is cut to the buffer. It opens, reads and closes the file within the call.

#include "platform/profile.h"

#include <windows.h>

#include <vector>

namespace {

// The reader looks for a file named without a full path in the Windows
// directory; a relative path means the working directory here, as elsewhere.
std::string fullPathOf(const char* path) {
    DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
    if (size == 0) return path;
    std::string full(size, '\0');
    DWORD length = GetFullPathNameA(path, size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    return full;
}

}  // namespace

std::string readProfileString(const char* section, const char* key, const char* defaultValue,
                              size_t capacity, const char* path) {
    if (capacity == 0) return std::string();
    std::string fallback = defaultValue ? defaultValue : "";
    // Without a section or key the reader would list names instead of a value.
    if (!section || !key || !path) return fallback.substr(0, capacity - 1);

    std::vector<char> value(capacity, '\0');
    GetPrivateProfileStringA(section, key, fallback.c_str(), value.data(),
                             static_cast<DWORD>(capacity), fullPathOf(path).c_str());
    value[capacity - 1] = '\0';
    return std::string(value.data());
}
