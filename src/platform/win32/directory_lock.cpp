#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/common/file_result.h"
#include "platform/directory_lock.h"
#include "platform/win32/wide_path.h"

namespace {

// FNV-1a over the UTF-16 units: a mutex name is limited in length and may
// not hold a backslash, so the path is named by its hash.
uint64_t hashOf(const std::wstring& text) {
    uint64_t hash = 14695981039346656037ull;
    for (wchar_t unit : text) {
        hash ^= static_cast<uint64_t>(unit);
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

FileResult lockDirectoryForRun(const char* path, bool* held) {
    *held = false;
    std::unique_ptr<wchar_t[]> wide = toWidePath(path);
    DWORD length = GetFullPathNameW(wide.get(), 0, nullptr, nullptr);
    if (length == 0) return fileResultOf(ENOENT);
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(wide.get(), length, full.data(), nullptr);
    full.resize(length);
    if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return fileResultOf(ENOENT);
    // One spelling per directory: separators alike, no trailing one, and
    // letter case folded as the file system folds it.
    for (wchar_t& unit : full) {
        if (unit == L'/') unit = L'\\';
    }
    while (full.size() > 3 && full.back() == L'\\') full.pop_back();
    CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));

    wchar_t name[64];
    swprintf(name, 64, L"Global\\vornick-directory-%016llx",
             static_cast<unsigned long long>(hashOf(full)));
    // Not inheritable: a managed process must not keep the directory taken.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    if (mutex == nullptr) {
        // A mutex that another account made (the service's, seen from a
        // user's console) exists and is not ours to open: held elsewhere.
        return GetLastError() == ERROR_ACCESS_DENIED ? FileResult{} : fileResultOf(EACCES);
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return FileResult{};
    }
    // Never closed: the system drops the mutex with the process.
    *held = true;
    return FileResult{};
}
