#pragma once
// The durable record of one installation. It is written into the main
// staging directory before anything of the model changes, and it names
// every step a placement takes, so that the next start can finish or undo a
// placement that a kill or a power cut interrupted, from the record and the
// files alone.
//
// Paths are relative to the extraction directory, with '/' between
// components; the callers put the extraction directory's own path (or
// nothing, when it is the working directory) in front as `base`.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

enum class RecordPhase {
    Staging,  // files are being staged: nothing is placed; the roots are all there is
    Placing,  // every staged file is whole on the disk; the placement may have begun
};

struct RecordedDirectory {
    bool required;  // a file needs it; else only a directory entry named it
    std::string path;
};

struct RecordedFile {
    size_t root;       // the staging root that holds its staged copy
    bool hadOld;       // something stood at `path` when the record was written
    uint64_t size;     // the staged file's bytes
    std::string sha1;  // and their digest, 40 lower-case hexadecimal digits
    std::string path;  // where it is placed
};

struct InstallRecord {
    RecordPhase phase = RecordPhase::Staging;
    // Staging directories, one per file system the model's files land on;
    // roots[0] is in the extraction directory itself and holds the record.
    std::vector<std::string> roots;
    std::vector<RecordedDirectory> directories;  // missing at the record's writing, parents first
    std::vector<RecordedFile> files;             // in placement order
};

// Where file `index` of the record is staged, and where the file it
// replaces is set aside during the placement.
std::string stagedPathOf(const InstallRecord& record, size_t index);
std::string asidePathOf(const InstallRecord& record, size_t index);

// The record's text, ending in a digest of all that comes before it.
std::string formatRecord(const InstallRecord& record);
// False for a text that is short, altered or names anything outside the
// extraction directory.
bool parseRecord(const std::string& text, InstallRecord* record);

// Writes the record into its main root, durably: a file of its own flushed
// to the disk, renamed over the record before it, and the root's directory
// flushed. A kill at any point leaves the old record or the new one whole.
FileResult writeRecord(const std::string& base, const InstallRecord& record);
// The record in the staging root `root`; false when there is none or it
// does not parse.
bool readRecord(const std::string& base, const std::string& root, InstallRecord* record);
// True when the staging root holds a record file at all, readable or not.
bool hasRecordFile(const std::string& base, const std::string& root);
// Removes the record from its main root, durably.
FileResult removeRecord(const std::string& base, const std::string& root);
