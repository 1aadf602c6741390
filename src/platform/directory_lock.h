#pragma once
// One owner for a directory among the service's instances, and work done
// in that directory whatever its path comes to name.

#include <memory>
#include <string>

#include "platform/files.h"

// A directory opened by the path that named it at the open, with an
// exclusive lock on it while it is open (POSIX: flock on the directory's own
// descriptor; Windows: a named mutex made from the final path of the opened
// handle). No file is added to it or beside it, and the system drops the
// lock when the process ends, however it ends. Never inherited by a
// managed process.
struct LockedDirectory;
struct LockedDirectoryCloser {
    void operator()(LockedDirectory* directory) const;
};
using LockedDirectoryOwner = std::unique_ptr<LockedDirectory, LockedDirectoryCloser>;

// Opens the directory that `path` names now, without locking it yet.
FileResult openDirectoryToLock(const char* path, LockedDirectoryOwner* directory);
// Takes the lock on a directory opened by openDirectoryToLock. `*held` is
// false when another owner holds it; the lock works between processes and
// also between two opens of one directory in one process, so a caller that
// may have opened the directory before compares with isSameDirectory first.
FileResult lockOpenedDirectory(LockedDirectory& directory, bool* held);
// True when both opens are of one and the same directory.
bool isSameDirectory(const LockedDirectory& first, const LockedDirectory& second);
// True when `path` names the directory that was opened, now: false once it
// was renamed, replaced, removed or mounted over.
bool pathNamesDirectory(const char* path, const LockedDirectory& directory);
// A path that names the opened directory, for calls on the files inside it
// (a separator may end it). POSIX: the descriptor's own entry in
// /proc/self/fd, which names the opened directory whatever its path names
// by now (the path it was opened by where /proc is not there); Windows: the
// path it was opened by, which the caller checks with pathNamesDirectory
// before each step.
std::string directoryPath(const LockedDirectory& directory);

// Takes an exclusive lock on the directory at `path` for the rest of the
// process's life. `*held` is false when another process holds it; the
// result is a failure only when the directory cannot be opened or the lock
// cannot be asked for.
FileResult lockDirectoryForRun(const char* path, bool* held);
