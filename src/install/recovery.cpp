#include "install/recovery.h"

#include <string>
#include <vector>

#include "archive/staging.h"
#include "install/install_record.h"
#include "install/install_stop.h"
#include "install/placement.h"
#include "platform/console.h"
#include "platform/locations.h"
#include "protocol/line_text.h"

namespace {

bool isEmptyOrMissing(const std::string& directory) {
    std::vector<std::string> names;
    FileKind kind = FileKind::Missing;
    if (pathKind(directory.c_str(), false, &kind).ok() && kind == FileKind::Missing) return true;
    return listDirectory(directory.c_str(), &names).ok() && names.empty();
}

bool recoverPlacement(const std::string& base, const InstallRecord& record, const char* shown) {
    if (canRollForward(base, record)) {
        FileResult failure;
        if (placeRecorded(base, record, &failure)) {
            syncPlacedDirectories(base, record);
            printLine("installation in %s finished after an interruption (%lu files)\n", shown,
                      static_cast<unsigned long>(record.files.size()));
            return removeRecordedRoots(base, record);
        }
    }
    if (!rollBackRecorded(base, record)) {
        // The set-aside files may be the only copies of the old model: the
        // record and its directories stay for the next start to try again.
        printLine("installation in %s could not be undone; its staging directory %s stays\n", shown,
                  printableText(record.roots[0]).c_str());
        return false;
    }
    syncPlacedDirectories(base, record);
    printLine("installation in %s undone after an interruption: the previous model stands\n",
              shown);
    return removeRecordedRoots(base, record);
}

// True when every directory that holds a further root of the record is
// there: a root on a file system that is not mounted now may hold set-aside
// files that only a later start can put back. (A root that is gone from a
// directory that is there was removed after its placement ended.)
bool furtherRootsReachable(const std::string& base, const InstallRecord& record) {
    for (size_t root = 1; root < record.roots.size(); ++root) {
        const std::string& path = record.roots[root];
        std::string parent = base + path.substr(0, path.rfind('/'));
        FileKind kind = FileKind::Missing;
        if (!pathKind(parent.c_str(), true, &kind).ok() || kind != FileKind::Directory) {
            return false;
        }
    }
    return true;
}

bool recoverRoot(const std::string& base, const std::string& root, const char* shown) {
    InstallRecord record;
    if (readRecord(base, root, &record)) {
        if (!furtherRootsReachable(base, record)) {
            printLine(
                "installation in %s names a staging directory that cannot be reached now; "
                "it is left for a later start\n",
                shown);
            return false;
        }
        if (record.phase == RecordPhase::Staging) return removeRecordedRoots(base, record);
        // A stop that comes meanwhile waits, as for any placement; one that
        // came before leaves the record for the next start.
        if (!beginPlacement()) return false;
        bool recovered = recoverPlacement(base, record, shown);
        endPlacement();
        return recovered;
    }
    if (hasRecordFile(base, root) && !isEmptyOrMissing(base + root + "/" + kSetAsideDirectory)) {
        printLine(
            "installation record in %s/%s cannot be read; it stays with the files it set "
            "aside\n",
            shown, printableText(root).c_str());
        return false;
    }
    return removeTree((base + root).c_str()).ok();
}

}  // namespace

bool recoverInstallations(const char* extractDir) {
    std::vector<std::string> names;
    if (!listDirectory(extractDir, &names).ok()) return false;
    std::string base = std::string(extractDir) + kPathSeparator;
    std::string shown = printableText(extractDir);
    bool recovered = true;
    for (const std::string& name : names) {
        if (!isStagingName(name)) continue;
        FileKind kind = FileKind::Missing;
        // A link of such a name is not the service's: it is left alone.
        if (!pathKind((base + name).c_str(), false, &kind).ok() || kind != FileKind::Directory) {
            continue;
        }
        recovered = recoverRoot(base, name, shown.c_str()) && recovered;
    }
    return recovered;
}
