#pragma once
// File-system calls. No file the service opens is ever inherited by a
// managed process; new directories get mode 0755 where modes exist.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// Every path is UTF-8, as every path the service holds is: POSIX takes its
// bytes as they are, Windows makes the wide calls through toWidePath.

// fopen() that no managed process inherits.
FILE* openFile(const char* path, const char* mode);

// Closes its file when it goes; a caller that must know whether the close
// succeeded releases the file and closes it itself.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileOwner = std::unique_ptr<FILE, FileCloser>;

// At most `capacity` bytes from the start of the file at `path`: the count read, or -1 when the
// file cannot be opened or read.
long readFileStartUtf8(const char* path, char* buffer, size_t capacity);
// The whole file at `path`; false when it cannot be opened or read, with
// the cause in `failure` when that is given (NotFound: no file of the name).
bool readWholeFile(const char* path, std::string* contents, FileResult* failure = nullptr);
// The whole file at `path` when it is a regular file of at most `limit`
// bytes, for a file the service wrote and reads back as input: a symbolic
// link is not followed, a device or a pipe is neither read nor waited on,
// and a larger file is refused as Other (EFBIG) without being read.
FileResult readRegularFile(const char* path, size_t limit, std::string* contents);

// The C runtime's error of the stdio call (fopen, fread, fwrite, fclose)
// that just failed on this thread, as a result; EIO where it set none.
FileResult lastStdioResult();

FileResult changeDirectory(const char* path);
// The current working directory, of any length; false when it cannot be read.
bool currentDirectory(std::string* out);

// Deletes a file.
FileResult removeFile(const char* path);

// Moves `source` to `destination`. POSIX: an existing destination file is
// replaced; Windows: it is not, and the result is Exists (the caller removes
// it and moves again). Across file
// systems it copies into the destination's directory under a temporary name,
// renames that into place and deletes the source; a failure up to that
// rename gives the result of the step that failed. Once the copy stands
// under the destination's name the move has succeeded: a source that cannot
// be deleted then stays behind and the result is still a success.
FileResult moveFile(const char* source, const char* destination);

// The calls of a staged extraction: an archive's entry names arrive as
// UTF-8, and its files are created, renamed and removed under the same names.

// mkdir() with mode 0755 (less the umask), given to the new directory as it
// is made: nothing follows a symbolic link, and an existing directory keeps
// its mode and owner (the result is then Exists).
FileResult makeDirectoryUtf8(const char* path);
// Removes an empty directory.
FileResult removeDirectory(const char* path);
// Removes `path` and, when it is a directory, everything below it. A
// symbolic link is removed itself, never followed, and nothing on another
// file system mounted below is touched. Removes what it can and gives the
// first failure.
FileResult removeTree(const char* path);
// The names in a directory, without "." and "..".
FileResult listDirectory(const char* path, std::vector<std::string>* names);

// What a path names. A path that names nothing is a success with Missing.
// With `followLinks` a symbolic link counts as what it points to (a
// dangling one as Missing); without, it is a Link.
enum class FileKind { Missing, Directory, Link, File };
FileResult pathKind(const char* path, bool followLinks, FileKind* kind);
// True when `path` names a directory, through links; false also when it
// cannot be looked at.
inline bool isDirectoryPath(const std::string& path) {
    FileKind kind = FileKind::Missing;
    return pathKind(path.c_str(), true, &kind).ok() && kind == FileKind::Directory;
}
// True when nothing at all stands at `path`, not even a dangling link.
inline bool isMissingPath(const std::string& path) {
    FileKind kind = FileKind::Missing;
    return pathKind(path.c_str(), false, &kind).ok() && kind == FileKind::Missing;
}

// True in `*same` when both paths name one and the same file.
FileResult isSameFile(const char* first, const char* second, bool* same);

// The bytes that the service's account may still write on the file system
// holding `path`.
FileResult freeSpaceBytes(const char* path, uint64_t* out);

// Writes the file's buffered bytes and asks the system to put them on the
// disk, so that a full disk shows here and a file renamed into place later
// holds its bytes after a power cut. The file stays open.
FileResult flushToDisk(FILE* file);

// Starts writing the file's bytes so far to the disk without waiting for
// them, so that a long file written in pieces reaches the disk while the
// rest is still being made and its final flushToDisk finds little left to
// do. Only writing out the C library's buffer can fail here; the disk's own
// errors show in that flushToDisk. Where the system has no such call it
// does nothing.
FileResult startWriteback(FILE* file);

// Renames within one file system, replacing an existing file of the
// destination's name in one step; a directory only to a name that is free.
// Never copies.
FileResult renameReplacing(const char* source, const char* destination);
