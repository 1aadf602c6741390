#pragma once
// One owner for the download and extraction directories among the
// service's instances. Only the owner sweeps, recovers and installs in a
// directory, and it owns the directory the path names when the work
// starts: each installation, recovery and sweep opens the directories as
// they are at that moment and locks them (platform/directory_lock.h). A
// lock once taken is kept for the run, so that a later instance finds the
// directory taken; a directory that could not be taken (not there yet, or
// another instance's) is tried again when the next piece of work needs it,
// and one that the path no longer names (replaced, mounted over) is let go
// once the path names another that is taken.
//
// The work itself goes by paths made from the opened directory
// (directoryPath: on Linux the descriptor's own, which names it whatever
// its path names by now), never from the working directory, and each
// placement step first checks that the configured path still names it,
// stopping cleanly when it does not.

#include <string>

#include "platform/directory_lock.h"

enum class DirectoryRole { Download, Extraction };

enum class ClaimState {
    Taken,          // `directory` is locked by this instance
    HeldElsewhere,  // another instance holds it: nothing may be done in it
    Unopenable,     // the path names no directory that can be opened now
};

struct DirectoryClaim {
    ClaimState state = ClaimState::Unopenable;
    FileResult opened;  // the open's failure, for Unopenable
    // Valid until the next claim of the same role; owned by this module.
    const LockedDirectory* directory = nullptr;
    bool fresh = false;  // not this role's directory before this claim
};

// Opens what `path` names now and takes it for `role`, or finds it taken
// by this instance already (also for the other role: one directory may be
// both). Safe from any thread; the work in the directories is the caller's
// to serialise (one download at a time, the start's recovery before the
// server listens).
DirectoryClaim claimDirectory(DirectoryRole role, const char* path);

// An extraction directory made ready for an installation: taken, its
// leftover move copies swept when it was not this instance's before, and
// every record in it settled (recovery.h).
enum class ExtractionState { Ready, HeldElsewhere, Unopenable, Unsettled };
struct ExtractionClaim {
    ExtractionState state = ExtractionState::Unopenable;
    int number = 0;    // for the refusing line: the open's or the record's
    std::string note;  // for the journal: why it is refused
    const LockedDirectory* directory = nullptr;
};
ExtractionClaim claimExtractionDirectory(const char* extractDir);

// Takes the download directory for a transfer: a fresh one has the
// partial transfers a service left in it swept.
DirectoryClaim claimDownloadDirectory(const char* downloadDir);

// True when `path` still names `directory`; with a null directory (work
// that took no lock, as some tests do) always true.
bool stillNamedBy(const char* path, const LockedDirectory* directory);
// The same as a placement's StepCheck (placement.h), `data` a LockedPath.
struct LockedPath {
    const char* path;
    const LockedDirectory* directory;
};
bool stillLockedPath(const void* data);

// For the service's start, before the server listens: takes both
// directories, finishes or undoes what an interrupted installation left in
// the extraction directory (recovery.h) and removes the service's other
// leftovers from each directory it took. A directory another instance
// holds gets one journal line and is not touched. False when either
// directory is not this instance's now.
bool takeInstallDirectories(const char* downloadDir, const char* extractDir);

// Lets go of every directory this instance took: for tests that act as
// several instances one after the other.
void releaseInstallDirectories();
