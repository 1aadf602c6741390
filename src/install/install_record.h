#pragma once
// The durable record of one installation. It is written into the main
// staging directory before anything of the model changes, and it names
// every step a placement takes, so that the next start, or the next
// installation, can finish or undo a placement that a kill, a power cut or
// a failed step interrupted, from the record and the files alone.
//
// Paths are relative to the extraction directory, with '/' between
// components; the callers put the extraction directory's own path (or
// nothing, when it is the working directory) in front as `base`.
//
// Life cycle. Each move is one durable step; a kill between two moves
// leaves one of the states, and the state alone says what to do next.
//
//   no record ---------------------------------------------> staging
//       createStagingArea (staging.h) makes the main root, then
//       writeRecord(stagingRecord) names every root (staging_record.h)
//   staging -----------------------------------------------> placing
//       createFurtherRoots and stageFileEntries (stage_entries.h) write
//       and flush every staged file; writeRecord(placementRecord)
//   placing ------------------------------------------------> placing
//       placeRecorded (placement.h): per file, the old one set aside and
//       the staged one renamed into its place; rollBackRecorded takes them
//       out again, last placed first
//   placing, whole (new or old) ---------------------------> settled
//       syncPlacedDirectories, then removeRecordedRoots: further roots,
//       the record, the main root
//   staging ------------------------------------------------> settled
//       removeRecordedRoots: nothing of the model was touched
//   any record, at a start or before an installation ------> settled
//       recoverInstallations (recovery.h) finishes or undoes; a record it
//       cannot settle stays, and no installation goes into the directory
//
// Invariants:
//   1. Set-aside files exist only under a placing record: the record that
//      names their root and their index is on the disk before the first
//      file is set aside.
//   2. Every root is recorded before it is made (the main root, which
//      holds the record, excepted: it is made empty first); a root on the
//      disk that no record names holds nothing but staged copies.
//   3. Every staged file is whole and flushed before the placing record is
//      written: a placing record never names a staged file a power cut can
//      lose.
//   4. Each placement step is one rename within one file system.
//   5. Nothing but a placing record's own steps writes into the model, and
//      those only under the lock on the extraction directory
//      (install_directories.h).
//   6. A roll-back puts a set-aside file back only where its place is
//      empty or holds the record's own new file (by its digest), and
//      deletes no file but that new file.
//   7. Recovery follows no link it did not make: a root, its two
//      directories or a staged entry that is not what the service makes
//      keeps the record as damaged.
//
// Names on the disk, inside each root (staging.h): kNewFilesDirectory
// ("n") and kSetAsideDirectory ("o"); inside the main root, kRecordName
// ("r") and kNewRecordName while a record is rewritten. One letter each:
// every staged path is as long as the model's own plus the root's name and
// these, and a model's paths may come close to the system's limit. None
// meets a model's name: they lie one level below the root, where only
// these are made.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

inline constexpr const char* kRecordName = "r";
// The next record, flushed before it is renamed over kRecordName, so that a
// kill leaves the old record or the new one whole.
inline constexpr const char* kNewRecordName = "r.new";
// The largest record read or written: 64 MiB. A file's line is at most
// about 350 bytes (a 259-byte path and its digest), so this holds some
// 190,000 files, and a record of a link to a device cannot take the
// memory.
inline constexpr size_t kRecordLimit = 64u * 1024 * 1024;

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
// extraction directory: an absolute path of either system (a leading '/'
// or '\\', a UNC path, a drive letter), a '\\' anywhere, and every component
// that means the directory itself or its parent ("." and "..", and on
// Windows any name of dots and spaces alone).
bool parseRecord(const std::string& text, InstallRecord* record);

// Writes the record into its main root, durably (EFBIG over kRecordLimit): a file of its own
// flushed to the disk, renamed over the record before it, and the root's directory flushed. A kill
// at any point leaves the old record or the new one whole.
FileResult writeRecord(const std::string& base, const InstallRecord& record);
// The record in the staging root `root`; false when there is none, when it
// is not a regular file (a link is not followed, a pipe not waited on),
// when it is over kRecordLimit, or when it does not parse.
bool readRecord(const std::string& base, const std::string& root, InstallRecord* record);
// True when the staging root holds a record file at all, readable or not.
bool hasRecordFile(const std::string& base, const std::string& root);
// Removes the record from its main root, durably.
FileResult removeRecord(const std::string& base, const std::string& root);
