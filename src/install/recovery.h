#pragma once
// What the next start makes of the installations that a kill, a stop or a
// power cut ended early. Runs while the service holds its directories'
// lock (install_directories.h) and before the server listens.

// Finishes or undoes every installation whose main staging directory (of
// the service's exact name form) is in `extractDir`, then removes its
// staging directories and record:
//   a record of a placement   finished when every file is whole, staged or
//                             placed; else every set-aside file goes back
//   a record of the staging   nothing was placed: its directories go
//   no record                 nothing was placed either: it goes
//   a record that cannot be   it goes when it holds no set-aside file; else
//   read                      it stays, for a person to look at
// One journal line for each installation finished, undone or kept.
// False when the directory cannot be read or something had to stay.
bool recoverInstallations(const char* extractDir);
