#pragma once
// Staged installation: an archive's files are first written into a staging
// directory inside the extraction directory (the same file system), and
// moved into place by renames only once every one of them was written whole.
// A failure at any point leaves the extraction directory as it was.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// True when a path component could name a staging directory. Such names are
// the service's own: no archive entry may use one, so no entry can reach
// into a live staging directory or install a file that a sweep would take.
bool isStagingName(std::string_view component);

// One staging directory, by names relative to the extraction directory,
// which is the working directory while it exists.
struct StagingArea {
    std::string root;   // ".vornick-staging-XXXXXXXX"
    std::string files;  // root + "/n": the new files, under their entry paths
    std::string aside;  // root + "/o": the files they replace, during the placement
};

// Makes a fresh staging directory in the working directory.
FileResult createStagingArea(StagingArea* area);
// Removes the staging directory with everything still in it.
void removeStagingArea(const StagingArea& area);

// Creates the staged file for `path` (binary writing, truncating a file of
// the same name staged before), making its directories inside the staging
// directory as needed. Null when it cannot be created. Safe from several
// threads at once for different paths: a directory that another thread
// made in the meantime is used as it is.
FILE* createStagedFile(const StagingArea& area, const std::string& path);
// Removes the staged file for `path`, giving its room back.
FileResult removeStagedFile(const StagingArea& area, const std::string& path);

// What an archive installs. Paths are relative to the extraction directory,
// with no empty or "." components and no trailing '/'.
struct StagedModel {
    std::vector<std::string> files;        // each once, in archive order
    std::vector<std::string> directories;  // from directory entries
};

// The index of the first file that cannot take its place because a
// directory holds its name or something other than a directory holds the
// name of one of its parents; -1 when every file can.
int findBlockedFile(const StagedModel& model);

// Makes the missing directories (mode 0755 less the umask; existing ones
// keep their mode) and moves every staged file into place, each replacing
// the file of its name. The replaced files are renamed aside, not copied,
// and dropped with the staging directory. When a step fails, the files
// already placed are taken out again, those set aside are put back and the
// directories made are removed: the extraction directory holds the old
// model again, and `*failure` the failed step's result.
bool placeStagedModel(const StagingArea& area, const StagedModel& model, FileResult* failure);

// Removes the staging directories that an interrupted extraction left in
// `extractDir`. For the service's start, before the first download. False
// when the directory cannot be read or something could not be removed.
bool sweepStagingDirectories(const char* extractDir);
