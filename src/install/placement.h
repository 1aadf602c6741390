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

// Makes the record's missing directories (mode 0755) and moves each staged
// file still there into place, setting aside the file it replaces; files
// already placed are passed over, so it also finishes a placement begun
// before. False, with the failed step's result, when a step fails; the
// caller then rolls back.
bool placeRecorded(const std::string& base, const InstallRecord& record, FileResult* failure);

// Puts every set-aside file back and removes the placed files that replaced
// nothing, last placed first, then the directories the record made (where
// empty). Each step is tried whatever the one before gave. True when every
// step that was needed succeeded: the old model stands whole again.
bool rollBackRecorded(const std::string& base, const InstallRecord& record);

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
