// The file calls of a staged extraction on Windows: wide calls on paths
// converted from UTF-8.

#include <direct.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/common/file_result.h"
#include "platform/files.h"
#include "platform/win32/system_error.h"
#include "platform/win32/wide_path.h"

namespace {

using WidePath = std::unique_ptr<wchar_t[]>;

// Call it straight after the failed call: any Windows call in between, even a CloseHandle, may
// overwrite the thread's last error.
FileResult lastWin32Result() {
    return fileResultOf(errnoOfWin32(GetLastError()));
}

// The first code means that the last name is missing, the second that a directory on the way to it
// is; callers treat both as absence.
bool isMissingCode(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Removes `path` (wide, without a trailing separator) and everything below
// it: a reparse point (a symbolic link, or a junction that may lead to
// another volume) is removed itself and never entered. Goes on after a
// failure; gives the first.
DWORD removeTreeWide(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        // Nothing there counts as removed, so a second run over a half-removed tree succeeds.
        return isMissingCode(code) ? ERROR_SUCCESS : code;
    }
    // DeleteFileW refuses a read-only file. The result goes unchecked because the removal below
    // reports the failure if the attribute stayed.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!directory) return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return RemoveDirectoryW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
    }

    DWORD first = ERROR_SUCCESS;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // In a do-while, continue still evaluates the FindNextFileW condition, so the search
            // moves on. Entering "." would recurse into this same directory without end.
            if (name == L"." || name == L"..") continue;
            DWORD code = removeTreeWide(path + L"\\" + name);
            if (first == ERROR_SUCCESS) first = code;
        } while (FindNextFileW(search, &found));
        // An open search keeps a handle on the directory, so it is closed before the directory
        // itself is removed.
        FindClose(search);
    }
    // A child that stayed makes this call fail too, but the earlier code is kept: a child's
    // sharing violation (32) is returned, not the "directory not empty" (145) that follows from
    // it.
    if (!RemoveDirectoryW(path.c_str()) && first == ERROR_SUCCESS) first = GetLastError();
    return first;
}

// An open handle for reading attributes of a file or directory, following
// links; INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE openForAttributes(const wchar_t* path) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. Sharing read, write and
    // delete keeps this short look from blocking others that use the file.
    return CreateFileW(path, FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

FileResult makeDirectoryUtf8(const char* path) {
    // No modes to give on Windows: the new directory inherits its parent's
    // access rules.
    WidePath wide = toWidePath(path);
    // Makes one level only: a missing parent or a name already taken is a failure.
    return fileResultOf(errnoOfCall(_wmkdir(wide.get())));
}

FileResult removeDirectory(const char* path) {
    WidePath wide = toWidePath(path);
    // Removes an empty directory only; removeTree is the call for one with contents.
    return fileResultOf(errnoOfCall(_wrmdir(wide.get())));
}

FileResult removeTree(const char* path) {
    WidePath wide = toWidePath(path);
    // Trailing separators go because removeTreeWide appends its own before each child name:
    // "C:\stage\/" becomes "C:\stage", and its children "C:\stage\name".
    std::wstring root = wide.get();
    while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    return fileResultOf(errnoOfWin32(removeTreeWide(root)));
}

FileResult listDirectory(const char* path, std::vector<std::string>* names) {
    WidePath wide = toWidePath(path);
    std::wstring pattern = wide.get();
    // "C:\stage" becomes "C:\stage\*", while "C:\stage/" gets only the star. An empty path gets no
    // separator and gives "*", the current directory, where "\*" would list the drive's root.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    names->clear();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return lastWin32Result();
    do {
        std::wstring name = found.cFileName;
        std::string utf8;
        if (name != L"." && name != L".." && fromWidePath(found.cFileName, utf8)) {
            names->push_back(utf8);
        }
    } while (FindNextFileW(search, &found));
    // FindNextFileW returns false both at the end and on an error, and only the code tells them
    // apart. It is read before FindClose can change it. After an error, `names` still holds the
    // entries found so far.
    DWORD code = GetLastError();
    FindClose(search);
    return fileResultOf(code == ERROR_NO_MORE_FILES ? 0 : errnoOfWin32(code));
}

FileResult pathKind(const char* path, bool followLinks, FileKind* kind) {
    *kind = FileKind::Missing;
    WidePath wide = toWidePath(path);
    DWORD attributes = GetFileAttributesW(wide.get());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        // A missing path is an answer, not a failure: the result is ok and the kind stays Missing.
        return isMissingCode(code) ? FileResult{} : fileResultOf(errnoOfWin32(code));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!followLinks) {
            *kind = FileKind::Link;
            return FileResult{};
        }
        // GetFileAttributesW describes the link itself, so the target's attributes have to come
        // from a handle, whose opening follows the link.
        HANDLE handle = openForAttributes(wide.get());
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            // A link whose target is gone ends here as Missing with an ok result; without
            // followLinks the same path is a Link.
            return isMissingCode(code) ? FileResult{} : fileResultOf(errnoOfWin32(code));
        }
        BY_HANDLE_FILE_INFORMATION information;
        BOOL read = GetFileInformationByHandle(handle, &information);
        // The error is taken before CloseHandle, which could replace it.
        FileResult result = read ? FileResult{} : lastWin32Result();
        CloseHandle(handle);
        if (!read) return result;
        attributes = information.dwFileAttributes;
    }
    *kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Directory : FileKind::File;
    return FileResult{};
}

FileResult isSameFile(const char* first, const char* second, bool* same) {
    *same = false;
    WidePath one = toWidePath(first);
    WidePath other = toWidePath(second);
    // Both files are held open together while their records are read, since a file index is sure
    // to name one file only as long as that file is open.
    HANDLE handles[2] = {openForAttributes(one.get()), openForAttributes(other.get())};
    FileResult result;
    BY_HANDLE_FILE_INFORMATION information[2];
    for (int i = 0; i < 2 && result.ok(); ++i) {
        if (handles[i] == INVALID_HANDLE_VALUE ||
            !GetFileInformationByHandle(handles[i], &information[i])) {
            result = lastWin32Result();
        }
    }
    // Runs on success and failure alike, and skips a handle that never opened.
    for (HANDLE handle : handles) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    // Past this point both records are filled. Equal volume serials and equal halves of the file
    // index mean one file, even when the paths are two spellings, two hard links or a link and its
    // target.
    if (!result.ok()) return result;
    *same = information[0].dwVolumeSerialNumber == information[1].dwVolumeSerialNumber &&
            information[0].nFileIndexHigh == information[1].nFileIndexHigh &&
            information[0].nFileIndexLow == information[1].nFileIndexLow;
    return result;
}

FileResult freeSpaceBytes(const char* path, uint64_t* out) {
    WidePath wide = toWidePath(path);
    ULARGE_INTEGER available;
    // The first figure is what the calling account may use, so with a disk quota it can be less
    // than the volume's free space.
    if (!GetDiskFreeSpaceExW(wide.get(), &available, nullptr, nullptr)) return lastWin32Result();
    *out = available.QuadPart;
    return FileResult{};
}

FileResult flushToDisk(FILE* file) {
    // The order matters: fflush hands the C runtime's buffer to the system, and _commit then
    // writes the system's copy to the disk. The other way round, the last buffered bytes would
    // miss the disk.
    if (fflush(file) != 0) return fileResultOf(errno);
    return fileResultOf(errnoOfCall(_commit(_fileno(file))));
}

// Windows has no call that starts the writes of a file's cached pages
// without waiting for them; the _commit in flushToDisk writes them all.
FileResult startWriteback(FILE*) {
    return FileResult{};
}

// Replaces an existing destination file in the one call, where moveFile would report that it
// exists. With write-through, the call returns only once the move has reached the disk.
FileResult renameReplacing(const char* source, const char* destination) {
    WidePath from = toWidePath(source);
    WidePath to = toWidePath(destination);
    // Without MOVEFILE_COPY_ALLOWED: a rename that would have to copy fails.
    if (!MoveFileExW(from.get(), to.get(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastWin32Result();
    }
    return FileResult{};
}
