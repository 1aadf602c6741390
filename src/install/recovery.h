#pragma once
// What becomes of the installations that a kill, a stop, a power cut or a
// failed undo left: settled at the start and again before every
// installation into the directory, while the service holds the
// directory's lock (install_directories.h).

#include <string>

#include "install/placement.h"

// Why a directory's records could not all be settled, for the journal and
// for the line of an installation that is refused because of it.
struct RecoveryOutcome {
    bool settled = true;
    int number = 0;      // the C runtime's number for the refused installation's line
    std::string why;     // which record, and what keeps it
    std::string models;  // the languages whose model is incomplete until it is settled
};

// Finishes or undoes every installation whose main staging directory (of
// the service's exact name form) is in `directory` (the extraction
// directory `shown` names; "." for the working directory), then removes
// its staging directories and record:
//   a record of a placement   finished when every file is whole, staged or
//                             placed; else every set-aside file goes back
//   a record of the staging   nothing was placed: its directories go
//   no record                 nothing was placed either: it goes
//   a record that cannot be   it goes when it holds no set-aside file; else
//   read                      it stays, for a person to look at
//   a damaged record          a root that is not a plain directory, or a
//                             staged entry or set-aside file that is a link
//                             or not what the service makes: it stays, and
//                             nothing is moved, written or deleted for it
//   an unreachable root       a further root's directory is not there (a
//                             file system not mounted): it stays
//   an undo that fails        it stays, for the next try
// One journal line for each installation finished, undone or kept. False
// when the directory cannot be read or a record stays; `*outcome` (may be
// null) then says why, for the first record that stays. `check` is asked
// before each step that finishes a placement (placeRecorded).
bool recoverInstallations(const char* directory, const char* shown,
                          RecoveryOutcome* outcome = nullptr, const StepCheck& check = StepCheck{});

// The languages (first path components) whose files a placement that could
// not be undone touches, for the journal: "ENG, FRA".
std::string languagesOf(const InstallRecord& record);
