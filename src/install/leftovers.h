#pragma once
// What a service ended in the middle of a download or an extraction leaves
// behind: entries under names of the service's own.

#include <string_view>

#include "platform/files.h"

// Removes the entries of `directory` whose names `isLeftover` recognises
// and that are of `kind` (a directory with all it holds); a symbolic link
// of such a name is left alone. False when the directory cannot be read or
// one of them stays.
bool removeLeftovers(const char* directory, bool (*isLeftover)(std::string_view name),
                     FileKind kind);

// Removes what the service left in `extractDir` under the exact names of its
// move copies. Staging directories are recovery's (recovery.h).
bool sweepMoveCopies(const char* extractDir);

// Removes the partial transfers that a service ended in the middle of a
// download left in `downloadDir` (only files under the transfers' own
// temporary names). False when the directory cannot be read or one stays.
bool sweepDownloadLeftovers(const char* downloadDir);
