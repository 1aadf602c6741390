#pragma once
// What a change of several files needs so that a kill or a power cut at any
// instant leaves a state the next start can finish or undo: directories
// whose entries are on the disk, directories of a known mode, and which file
// system holds a path (a rename stays within one).

#include <cstdint>

#include "platform/files.h"

// Puts the directory's own entries (names created, renamed or removed in it)
// on the disk. Where the system keeps no such record apart from the files'
// own (Windows, whose renames are written through), it does nothing.
FileResult syncDirectory(const char* path);

// mkdir() whose new directory gets exactly mode 0755, whatever the umask;
// an existing directory is left as it is (the result is then Exists) and a
// symbolic link is never followed. Windows: a plain new directory.
FileResult makeOpenDirectory(const char* path);

// An identifier of the file system holding `path` (a symbolic link counts as
// what it points to): two paths with the same identifier can be renamed into
// each other.
FileResult fileSystemOf(const char* path, uint64_t* id);
