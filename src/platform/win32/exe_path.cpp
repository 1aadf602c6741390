#include "platform/exe_path.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/wide_path.h"

namespace {

// The longest path the wide calls take.
constexpr DWORD kLongestPath = 32768;

}  // namespace

// The wide call and UTF-8, so that a folder outside the ANSI code page
// (C:\Dienste\Vornick Ω\) comes back as it is.
size_t executablePath(char* out, size_t bound) {
    std::vector<wchar_t> wide(kLongestPath, L'\0');
    DWORD units = GetModuleFileNameW(nullptr, wide.data(), kLongestPath);
    if (units == 0 || units >= kLongestPath) return 0;
    std::string path;
    if (!fromWidePath(wide.data(), path)) return 0;
    // As the system's own call does: a path that does not fit is cut, and
    // its length is then `bound`.
    size_t length = path.size() < bound ? path.size() : bound;
    std::memcpy(out, path.data(), length);
    return length;
}
