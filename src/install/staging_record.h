#pragma once
// The records an installation writes as it goes (install_record.h): what
// the staging directories are while files are staged, and every step of
// the placement once they are all whole.

#include <vector>

#include "archive/staging.h"
#include "install/install_record.h"

// The record of the staging step: the roots and nothing placed.
InstallRecord stagingRecord(const StagingArea& area);

// The record of the placement: the directories that are missing, parents
// first (a directory entry's own only when no file has its name), and every
// file with whether something stands at its place now. The files go in
// archive order, but each language's version.txt ("<lang>/version.txt")
// comes last: a model's version never names files that are not in place.
InstallRecord placementRecord(const StagingArea& area, const StagedModel& model,
                              const FileSystemPlan& plan,
                              const std::vector<StagedContent>& contents);
