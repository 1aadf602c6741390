#include "install/install_directories.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include "archive/staging.h"
#include "install/leftovers.h"
#include "install/recovery.h"
#include "platform/console.h"
#include "protocol/line_text.h"
#include "transfer/download.h"

namespace {

// The directories this instance holds: at most one per role, fewer when
// both roles are one directory. Guarded by heldMutex. Never destroyed: a
// destructor at exit would drop the locks while the download worker may
// still be installing; the system drops them when the process ends.
std::mutex& heldMutex = *new std::mutex;
std::vector<LockedDirectoryOwner>& held = *new std::vector<LockedDirectoryOwner>;
const LockedDirectory* current[2] = {nullptr, nullptr};

// Lets go of every held directory that no role names any more.
void dropUnused() {
    for (size_t index = held.size(); index-- > 0;) {
        const LockedDirectory* directory = held[index].get();
        if (directory != current[0] && directory != current[1]) {
            held.erase(held.begin() + static_cast<long>(index));
        }
    }
}

}  // namespace

bool stillLockedPath(const void* data) {
    const LockedPath* locked = static_cast<const LockedPath*>(data);
    return stillNamedBy(locked->path, locked->directory);
}

DirectoryClaim claimDirectory(DirectoryRole role, const char* path) {
    DirectoryClaim claim;
    LockedDirectoryOwner opened;
    claim.opened = openDirectoryToLock(path, &opened);
    if (!claim.opened.ok()) return claim;

    std::lock_guard<std::mutex> guard(heldMutex);
    size_t slot = role == DirectoryRole::Download ? 0 : 1;
    for (const LockedDirectoryOwner& mine : held) {
        if (isSameDirectory(*mine, *opened)) {
            // Held for the other role so far (one directory for both), it
            // is new to this one, which sweeps its own leftovers in it.
            claim.fresh = current[slot] != mine.get();
            current[slot] = mine.get();
            dropUnused();
            claim.state = ClaimState::Taken;
            claim.directory = current[slot];
            return claim;
        }
    }
    bool taken = false;
    FileResult locked = lockOpenedDirectory(*opened, &taken);
    if (!locked.ok()) {
        claim.opened = locked;
        return claim;
    }
    if (!taken) {
        claim.state = ClaimState::HeldElsewhere;
        return claim;
    }
    held.push_back(std::move(opened));
    current[slot] = held.back().get();
    dropUnused();
    claim.state = ClaimState::Taken;
    claim.directory = current[slot];
    claim.fresh = true;
    return claim;
}

bool stillNamedBy(const char* path, const LockedDirectory* directory) {
    return directory == nullptr || pathNamesDirectory(path, *directory);
}

DirectoryClaim claimDownloadDirectory(const char* downloadDir) {
    DirectoryClaim claim = claimDirectory(DirectoryRole::Download, downloadDir);
    if (claim.state == ClaimState::Taken && claim.fresh) {
        sweepDownloadLeftovers(directoryPath(*claim.directory).c_str());
    }
    return claim;
}

ExtractionClaim claimExtractionDirectory(const char* extractDir) {
    ExtractionClaim ready;
    DirectoryClaim claim = claimDirectory(DirectoryRole::Extraction, extractDir);
    if (claim.state == ClaimState::HeldElsewhere) {
        ready.state = ExtractionState::HeldElsewhere;
        ready.number = EBUSY;
        ready.note = "the extraction directory belongs to another instance";
        return ready;
    }
    if (claim.state == ClaimState::Unopenable) {
        ready.number = claim.opened.number;
        return ready;
    }
    ready.directory = claim.directory;
    // Every path from the locked directory, never the working directory.
    std::string locked = directoryPath(*claim.directory);
    if (claim.fresh) sweepMoveCopies(locked.c_str());
    RecoveryOutcome outcome;
    LockedPath lockedPath{extractDir, claim.directory};
    if (!recoverInstallations(locked.c_str(), extractDir, &outcome,
                              StepCheck{stillLockedPath, &lockedPath}) &&
        !outcome.settled) {
        ready.state = ExtractionState::Unsettled;
        ready.number = outcome.number;
        ready.note = outcome.why;
        if (!outcome.models.empty()) ready.note += "; the model of " + outcome.models;
        ready.note += " is incomplete until it is settled";
        return ready;
    }
    ready.state = ExtractionState::Ready;
    return ready;
}

bool takeInstallDirectories(const char* downloadDir, const char* extractDir) {
    DirectoryClaim download = claimDownloadDirectory(downloadDir);
    if (download.state == ClaimState::HeldElsewhere) {
        printLine(
            "download directory %s is in use by another instance: this one sweeps nothing "
            "there\n",
            printableText(downloadDir).c_str());
    }
    ExtractionClaim extraction = claimExtractionDirectory(extractDir);
    switch (extraction.state) {
        case ExtractionState::Ready:
        case ExtractionState::Unsettled:
            break;
        case ExtractionState::HeldElsewhere:
            printLine(
                "extraction directory %s is in use by another instance: this one installs "
                "nothing\n",
                printableText(extractDir).c_str());
            break;
        case ExtractionState::Unopenable:
            // A directory that is not there holds nothing to recover or
            // sweep; the installation reports it when one is asked for.
            if (extraction.number != ENOENT) {
                printLine(
                    "extraction directory %s cannot be locked (error %d): no sweep, no "
                    "recovery\n",
                    printableText(extractDir).c_str(), extraction.number);
            }
            break;
    }
    return download.state == ClaimState::Taken && extraction.directory != nullptr;
}

void releaseInstallDirectories() {
    std::lock_guard<std::mutex> guard(heldMutex);
    current[0] = nullptr;
    current[1] = nullptr;
    held.clear();
}
