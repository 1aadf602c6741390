#pragma once
// One owner for a directory among the service's instances.

#include "platform/files.h"

// Takes an exclusive lock on the directory at `path` for the rest of the
// process's life, without adding a file to it or beside it (POSIX: flock on
// the directory's own descriptor; Windows: a named mutex made from its full
// path). The system drops the lock when the process ends, however it ends.
// `*held` is false when another process holds it; the result is a failure
// only when the directory cannot be opened or the lock cannot be asked for.
FileResult lockDirectoryForRun(const char* path, bool* held);
