// Windows has no directory record to flush apart from the files': the
// renames of an installation are made with MOVEFILE_WRITE_THROUGH and the
// files flushed (FlushFileBuffers through _commit) before them.

#include <direct.h>
#include <windows.h>

#include <cerrno>
#include <memory>

#include "platform/common/file_result.h"
#include "platform/durable_files.h"
#include "platform/win32/wide_path.h"

FileResult syncDirectory(const char* /*path*/) {
    return FileResult{};
}

FileResult makeOpenDirectory(const char* path) {
    // No modes on Windows: the new directory inherits its parent's access
    // rules, as every other directory the service makes.
    std::unique_ptr<wchar_t[]> wide = toWidePath(path);
    return fileResultOf(errnoOfCall(_wmkdir(wide.get())));
}

FileResult fileSystemOf(const char* path, uint64_t* id) {
    std::unique_ptr<wchar_t[]> wide = toWidePath(path);
    HANDLE handle = CreateFileW(wide.get(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return fileResultOf(code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                                         : EACCES);
    }
    BY_HANDLE_FILE_INFORMATION information;
    BOOL read = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    if (!read) return fileResultOf(EACCES);
    *id = information.dwVolumeSerialNumber;
    return FileResult{};
}
