#include "platform/positional_files.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/common/file_result.h"
#include "platform/win32/system_error.h"

namespace {

// One call moves at most this much: ReadFile and WriteFile take a DWORD.
constexpr size_t kMaxCall = 1u << 30;

HANDLE handleOf(FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// The offset of a synchronous call goes in its OVERLAPPED record.
OVERLAPPED at(uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

}  // namespace

FileResult writeFileAt(FILE* file, uint64_t offset, const void* bytes, size_t size) {
    HANDLE handle = handleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return fileResultOf(EBADF);
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        OVERLAPPED where = at(offset);
        DWORD done = 0;
        DWORD asked = static_cast<DWORD>(size < kMaxCall ? size : kMaxCall);
        if (!WriteFile(handle, next, asked, &done, &where))
            return fileResultOf(errnoOfWin32(GetLastError()));
        if (done == 0) return fileResultOf(EIO);
        next += done;
        offset += done;
        size -= done;
    }
    return FileResult{};
}

FileResult readFileAt(FILE* file, uint64_t offset, void* bytes, size_t size) {
    HANDLE handle = handleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return fileResultOf(EBADF);
    char* next = static_cast<char*>(bytes);
    while (size > 0) {
        OVERLAPPED where = at(offset);
        DWORD done = 0;
        DWORD asked = static_cast<DWORD>(size < kMaxCall ? size : kMaxCall);
        if (!ReadFile(handle, next, asked, &done, &where))
            return fileResultOf(errnoOfWin32(GetLastError()));
        if (done == 0) return fileResultOf(EIO);
        next += done;
        offset += done;
        size -= done;
    }
    return FileResult{};
}
