#include "install/install_directories.h"

#include <atomic>

#include "archive/staging.h"
#include "install/leftovers.h"
#include "install/recovery.h"
#include "platform/console.h"
#include "platform/directory_lock.h"
#include "protocol/line_text.h"
#include "transfer/download.h"

namespace {

std::atomic<bool> heldElsewhere{false};

}  // namespace

bool takeInstallDirectories(const char* downloadDir, const char* extractDir) {
    bool held = false;
    FileResult locked = lockDirectoryForRun(extractDir, &held);
    // A directory that is not there holds nothing to recover or sweep; the
    // installation reports it when one is asked for.
    if (locked.error == FileError::NotFound) return false;
    if (!locked.ok()) {
        printLine("extraction directory %s cannot be locked (error %d): no sweep, no recovery\n",
                  printableText(extractDir).c_str(), locked.number);
        return false;
    }
    if (!held) {
        heldElsewhere.store(true);
        printLine(
            "extraction directory %s is in use by another instance: this one installs "
            "nothing\n",
            printableText(extractDir).c_str());
        return false;
    }
    recoverInstallations(extractDir);
    sweepMoveCopies(extractDir);
    sweepDownloadLeftovers(downloadDir);
    return true;
}

bool installDirectoriesHeldElsewhere() {
    return heldElsewhere.load();
}
