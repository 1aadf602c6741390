/*
 * Maps a Windows error code to an errno number through a fixed switch, or to the system's message
 * trimmed for use inside a line; both functions take the code as an argument, so the caller must
 * fetch it before another call overwrites it.
 */
#include "platform/win32/system_error.h"

#include <windows.h>

#include <cerrno>

// Codes that name no failure the callers tell apart become EINVAL.
int errnoOfWin32(unsigned long code) {
    switch (code) {
        // Needs its own case, since the default would turn success into EINVAL.
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CURRENT_DIRECTORY:
            return EACCES;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EINVAL;
    }
}

std::string systemErrorText(unsigned long code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a new buffer's address through the cast pointer;
    // IGNORE_INSERTS leaves placeholders such as %1 unexpanded, as no arguments are passed.
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) return "error " + std::to_string(code);
    std::string message(text, length);
    // The buffer is ours to free, but only after the copy above.
    LocalFree(text);
    // "Access is denied.\r\n" (code 5) loses \n, \r and the full stop in turn.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}
