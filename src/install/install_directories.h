#pragma once
// One owner for the download and extraction directories among the
// service's instances. The owner alone sweeps, recovers and installs.

// For the service's start, before the server listens: takes the lock on the
// extraction directory for the whole run, then finishes or undoes what an
// interrupted installation left (recovery.h) and removes the service's
// other leftovers from both directories. When another instance holds the
// lock, one journal line says so and nothing is touched. False when the
// directories are not this instance's.
bool takeInstallDirectories(const char* downloadDir, const char* extractDir);

// True when another instance owns the directories: this one must not
// install. False also when the lock could not be asked for at all (a
// missing extraction directory), where the installation reports its own
// failure.
bool installDirectoriesHeldElsewhere();
