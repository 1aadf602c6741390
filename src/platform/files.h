#pragma once
// File-system calls. Every file is opened close-on-exec; new directories get
// mode 0755.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// fopen() with close-on-exec added to `mode`.
FILE* openFile(const char* path, const char* mode);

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

// mkdir() with mode 0755; 0 or errno.
int makeDirectory(const char* path);
// chmod(); 0 or errno.
int setMode(const char* path, unsigned mode);

// Deletes a file; 0 or errno.
int removeFile(const char* path);

// Moves `source` to `destination`, replacing an existing file. Across file
// systems it copies into the destination's directory under a temporary name,
// renames that into place and deletes the source. 0, or the errno of the step
// that failed.
int moveFile(const char* source, const char* destination);
