#include "install/leftovers.h"

#include <string>
#include <vector>

#include "archive/staging.h"
#include "platform/locations.h"
#include "transfer/download.h"

bool removeLeftovers(const char* directory, bool (*isLeftover)(std::string_view name),
                     FileKind kind) {
    std::vector<std::string> names;
    if (!listDirectory(directory, &names).ok()) return false;
    bool removed = true;
    for (const std::string& name : names) {
        if (!isLeftover(name)) continue;
        std::string path = std::string(directory) + kPathSeparator + name;
        FileKind found = FileKind::Missing;
        // An entry whose kind cannot be read, or is another, is passed over without spoiling the
        // result; only a failed removal does that.
        if (!pathKind(path.c_str(), false, &found).ok() || found != kind) continue;
        if (!removeTree(path.c_str()).ok()) removed = false;
    }
    return removed;
}

bool sweepMoveCopies(const char* extractDir) {
    return removeLeftovers(extractDir, isMoveName, FileKind::File);
}

bool sweepDownloadLeftovers(const char* downloadDir) {
    return removeLeftovers(downloadDir, isTransferName, FileKind::File);
}
