#pragma once
// Writing an archive's file entries into the staging directory, by several
// threads at once. Nothing here emits a status line: the status stream
// belongs to the command server's thread, so a failure is handed back as
// the line that the caller emits.

#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/staging.h"
#include "platform/files.h"

// Closes an archive opened for reading.
struct ArchiveCloser {
    void operator()(zip_t* archive) const {
        // A read-only archive has nothing to write back; discard it if the
        // close still fails so the handle is freed in any case.
        if (zip_close(archive) != 0) zip_discard(archive);
    }
};
using ArchiveOwner = std::unique_ptr<zip_t, ArchiveCloser>;

// One entry as the central directory describes it.
struct ArchiveEntry {
    zip_uint64_t index;
    std::string name;  // as stored, cut to 259 characters: what the lines show
    std::string path;  // the place it is installed to, in the form StagedModel uses
    bool directory;
    zip_uint64_t size;  // the declared decompressed size
    size_t root = 0;    // the staging root of its file system (StagingArea)
};

// The line of a failed entry: its format and the one argument it takes.
struct StageFailure {
    const char* format = nullptr;
    bool numbered = false;  // the argument is `number` (an entry index), else `text`
    int number = 0;
    std::string text;  // an entry's name, unescaped
    // The service's stop ended the staging; no line of an entry's own.
    bool stopped = false;
};

// Writes each of `files` (file entries, in archive order) into the staging
// directory, flushed to the disk and closed. `archive` serves the calling
// thread, which works too; each of `spareArchives` (the package opened once
// more) is taken over by one further worker thread that opens its own
// handle on it: libzip handles are not safe to share between threads. A
// further handle that cannot be made leaves its worker idle; the others
// take its share.
//
// Workers take the entries in archive order. An entry whose staged file
// could meet an earlier entry's (the same path, or one path the directory
// of the other, letter case ignored) waits until every earlier entry is
// done, so that each outcome is the one that writing them in order gives.
// Once an entry has failed no new entry is taken, and entries after it stop
// early; false then, with `*failure` the line of the first failed entry in
// archive order. With no spare archive everything runs on the calling
// thread, one entry after the other. Once `stopRequested` (may be null)
// answers true, every copy ends at its next piece, as a failure with
// `stopped` set: the service's stop asks it.
//
// On success `*contents` holds, per position of `files`, the staged bytes'
// count and digest.
bool stageFileEntries(zip_t* archive, std::vector<FileOwner> spareArchives, const StagingArea& area,
                      const std::vector<const ArchiveEntry*>& files, bool (*stopRequested)(),
                      std::vector<StagedContent>* contents, StageFailure* failure);
