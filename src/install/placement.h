#pragma once
// Moving an installation's staged files into place, and taking them out
// again, by the steps its record names and nothing else. Every step is one
// rename within one file system, so a kill between two steps leaves a state
// that the record and the files tell apart:
//   staged copy there, nothing set aside   not begun (or undone)
//   staged copy there, old file aside      the old file is out, the new not in
//   staged copy gone                       placed
// `base` is put in front of every path of the record.

#include <string>

#include "install/install_record.h"
#include "platform/files.h"

// Asked before each step of a placement: false stops it cleanly, as a
// failed step (the extraction directory's path names another directory by
// now). `check` null asks nothing.
struct StepCheck {
    bool (*check)(const void* data) = nullptr;
    const void* data = nullptr;
};

// Makes the record's missing directories (mode 0755) and moves each staged
// file still there into place, setting aside the file it replaces; files
// already placed are passed over, so it also finishes a placement begun
// before. A staged file goes only to a place that is empty once the old
// file is aside: a file that stands there without the record's knowing
// (not recorded as old, or come after the old one was set aside) is never
// replaced, and the step fails with Exists. False, with the failed step's
// result, when a step fails; the caller then rolls back.
bool placeRecorded(const std::string& base, const InstallRecord& record, FileResult* failure,
                   const StepCheck& check = StepCheck{});

// Puts every set-aside file back and removes the placed files that replaced
// nothing, last placed first, then the directories the record made (where
// empty). A set-aside file goes back only where its place is empty or
// holds the record's own new file (its recorded digest): a newer file is
// never replaced, and its old file stays set aside. A file is removed only
// when it is the record's own new file. Each step is tried whatever the
// one before gave. True when every step that was needed succeeded: the old
// model stands whole again. `*failure` gets the first failed step's result.
bool rollBackRecorded(const std::string& base, const InstallRecord& record,
                      FileResult* failure = nullptr);

// True when the record can be finished: every file is whole, in its staged
// copy or, where that is gone, at its place (its digest is the recorded
// one). Reads every byte of the model once.
bool canRollForward(const std::string& base, const InstallRecord& record);

// Puts on the disk the entries of every directory the placement changed.
void syncPlacedDirectories(const std::string& base, const InstallRecord& record);

// Removes the staging roots with all they hold and the record, in an order
// in which a kill leaves nothing that the next start cannot find: the
// further roots first, then the record, then the main root. False when
// something stays.
bool removeRecordedRoots(const std::string& base, const InstallRecord& record);
