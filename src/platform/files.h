#pragma once
// File-system calls. No file the service opens is ever inherited by a
// managed process; new directories get mode 0755 where modes exist.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// What went wrong, in words that every back-end maps its own codes onto, so
// that callers decide on names and never on one platform's numbers.
enum class FileError { None, NotFound, Exists, CrossDevice, Other };

struct FileResult {
    FileError error = FileError::None;
    // The C runtime's errno of the failure, for messages only (ENOENT 2 and
    // EEXIST 17 are the same in both C runtimes); 0 on success.
    int number = 0;

    bool ok() const { return error == FileError::None; }
};

// Room for a path, terminator included: every path the service builds or
// takes from outside is cut to 259 bytes.
constexpr size_t kPathCapacity = 259;

// A NotFound result with the C runtime's number for it, for a path that
// names no place at all (an empty setting).
FileResult notFoundResult();

// Two kinds of path calls: those that take a path's bytes as they are
// (Windows: the narrow C runtime calls), and the "Utf8" ones that read the
// path as UTF-8 (Windows: the wide calls, through toWidePath). Where file
// calls take bytes, as on POSIX, both kinds are the same call. The working
// directory and the move are always of the UTF-8 kind.

// fopen() that no managed process inherits.
FILE* openFile(const char* path, const char* mode);
FILE* openFileUtf8(const char* path, const char* mode);

// Closes its file when it goes; a caller that must know whether the close
// succeeded releases the file and closes it itself.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileOwner = std::unique_ptr<FILE, FileCloser>;

bool changeDirectory(const char* path);
// The current working directory, or false when it does not fit `capacity`
// bytes (terminator included) or cannot be read.
bool currentDirectory(char* out, size_t capacity);
bool currentDirectory(std::string& out);

// mkdir() with mode 0755.
FileResult makeDirectory(const char* path);
// chmod().
FileResult setMode(const char* path, unsigned mode);

// Deletes a file.
FileResult removeFile(const char* path);
FileResult removeFileUtf8(const char* path);

// Moves `source` to `destination`, replacing an existing file. Across file
// systems it copies into the destination's directory under a temporary name,
// renames that into place and deletes the source; a failure gives the result
// of the step that failed.
FileResult moveFile(const char* source, const char* destination);
