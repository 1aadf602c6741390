#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/common/file_result.h"
#include "platform/directory_lock.h"
#include "platform/win32/system_error.h"
#include "platform/win32/wide_path.h"

struct LockedDirectory {
    // Opened with every kind of sharing, so that holding it keeps nobody
    // from renaming or removing the directory; not inheritable.
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE mutex = nullptr;
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    std::wstring finalPath;  // as the system names the opened directory
    std::string openedPath;  // as the caller named it
};

namespace {

FileResult lastWin32Result() {
    return fileResultOf(errnoOfWin32(GetLastError()));
}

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

HANDLE openDirectoryHandle(const char* path) {
    return CreateFileW(toWidePath(path).get(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool identityOf(HANDLE handle, DWORD* volume, DWORD* high, DWORD* low) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    *volume = info.dwVolumeSerialNumber;
    *high = info.nFileIndexHigh;
    *low = info.nFileIndexLow;
    return true;
}

}  // namespace

void LockedDirectoryCloser::operator()(LockedDirectory* directory) const {
    // The last handle on the mutex closed, the name is free again.
    if (directory->mutex != nullptr) CloseHandle(directory->mutex);
    if (directory->handle != INVALID_HANDLE_VALUE) CloseHandle(directory->handle);
    delete directory;
}

FileResult openDirectoryToLock(const char* path, LockedDirectoryOwner* directory) {
    directory->reset();
    HANDLE handle = openDirectoryHandle(path);
    if (handle == INVALID_HANDLE_VALUE) return lastWin32Result();
    LockedDirectoryOwner opened(new LockedDirectory);
    opened->handle = handle;
    if (!identityOf(handle, &opened->volume, &opened->indexHigh, &opened->indexLow)) {
        return fileResultOf(ENOTDIR);
    }
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (length == 0) return lastWin32Result();
    std::wstring full(length, L'\0');
    length = GetFinalPathNameByHandleW(handle, full.data(), length, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= full.size()) return lastWin32Result();
    full.resize(length);
    opened->finalPath = full;
    opened->openedPath = path;
    *directory = std::move(opened);
    return FileResult{};
}

FileResult lockOpenedDirectory(LockedDirectory& directory, bool* held) {
    *held = false;
    // One spelling per directory: the system's final path, without a
    // trailing separator, letter case folded as the file system folds it.
    std::wstring name = directory.finalPath;
    while (name.size() > 3 && name.back() == L'\\') name.pop_back();
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    wchar_t mutexName[64];
    swprintf(mutexName, 64, L"Global\\vornick-directory-%016llx",
             static_cast<unsigned long long>(hashOf(name)));
    // Not inheritable: a managed process must not keep the directory taken.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutexName);
    if (mutex == nullptr) {
        // A mutex that another account made (the service's, seen from a
        // user's console) exists and is not ours to open: held elsewhere.
        return GetLastError() == ERROR_ACCESS_DENIED ? FileResult{} : fileResultOf(EACCES);
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return FileResult{};
    }
    directory.mutex = mutex;
    *held = true;
    return FileResult{};
}

bool isSameDirectory(const LockedDirectory& first, const LockedDirectory& second) {
    return first.volume == second.volume && first.indexHigh == second.indexHigh &&
           first.indexLow == second.indexLow;
}

bool pathNamesDirectory(const char* path, const LockedDirectory& directory) {
    HANDLE handle = openDirectoryHandle(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool same = identityOf(handle, &volume, &high, &low) && volume == directory.volume &&
                high == directory.indexHigh && low == directory.indexLow;
    CloseHandle(handle);
    return same;
}

std::string directoryPath(const LockedDirectory& directory) {
    return directory.openedPath;
}
