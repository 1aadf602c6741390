#pragma once
// What a zip package installs, read from its central directory before
// anything is written: the entries, the model they make, the file systems
// its files land on, and whether those have room for them.

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/stage_entries.h"
#include "archive/staging.h"

// What the archive installs, read before anything is written.
struct ExtractionPlan {
    std::vector<ArchiveEntry> entries;
    StagedModel model;
    std::vector<const ArchiveEntry*> stagedFrom;   // the entry of each of model.files
    std::vector<const ArchiveEntry*> fileEntries;  // every file entry, in archive order
    std::vector<size_t> modelFileOf;               // per file entry: its index in model.files
    FileSystemPlan fileSystems;
    uint64_t totalSize = 0;
};

// An entry may only name a place inside the extraction directory (no
// absolute name, no drive letter, no ".." component, '/' and '\\' both
// counting as separators; no component of dots and spaces alone either,
// which Windows reads as "." or ".."), by a name that fits
// in one status line (no control byte) and that is not the service's own.
// The installation's record holds only paths this accepts.
bool isAcceptableEntryName(const std::string& name);

// Plan: the entries, the model they make and the file systems its files
// land on. False after the line of an entry that may not be installed.
// Without an archive (an empty package) the plan is empty.
// `base` is the extraction directory's path as the calls take it, with its
// separator (empty: the working directory); `extractDir` is what the lines
// show.
bool planExtraction(zip_t* archive, const char* extractDir, const std::string& base,
                    ExtractionPlan* plan);

// Space: false after ERROR 1.8 when a file system cannot hold the declared
// sizes of the files that land on it, with a margin, beside what it holds.
// `shownPackage` is the package's name in that line.
bool checkSpace(const ExtractionPlan& plan, const char* shownPackage, const char* extractDir,
                const std::string& base);

// Sends `format` with `text` made printable as its one argument.
void emitEchoed(const char* format, const std::string& text);
// Sends ERROR 1.9 for `extractDir` and `number`, and adds the directory
// and the reason in words to the journal's line about the download.
void emitUnusableDirectory(const char* extractDir, int number);
