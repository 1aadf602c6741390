#include "install/extract.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/line_text.h"
#include "install/staging.h"
#include "install/status_stream.h"
#include "platform/files.h"

namespace {

// Entry names are handled as their first 259 characters, whatever the
// archive stores.
constexpr size_t kEntryNameLimit = kPathCapacity;
constexpr size_t kCopyChunk = 16384;
// Room asked for beyond the entries' own sizes: directories, the staging
// directory and the file system's own records take some too.
constexpr uint64_t kSpaceMargin = 64 * 1024;

constexpr const char* kRefusedEntry = "ERROR 1.3: fopen(%s) failed\r\n";
constexpr const char* kUnreadableEntry = "ERROR 1.6: zip_fread(%s) failed\r\n";
constexpr const char* kUnwritableEntry = "ERROR 1.7: fwrite(%s) failed\r\n";
constexpr const char* kNoSpace =
    "ERROR 1.8: not enough space to extract %s (%llu bytes needed, %llu free)\r\n";
constexpr const char* kUnusableDirectory =
    "ERROR 1.9: Couldn't use extraction directory %s (error %d)\r\n";

struct ArchiveCloser {
    void operator()(zip_t* archive) const {
        // A read-only archive has nothing to write back; discard it if the
        // close still fails so the handle is freed in any case.
        if (zip_close(archive) != 0) zip_discard(archive);
    }
};
using ArchiveOwner = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryOwner = std::unique_ptr<zip_file_t, EntryCloser>;

// Sets the working directory back to the one saved at the call, on every
// return once it has been changed, so the caller still finds the package by
// its relative name.
class WorkingDirectoryRestorer {
public:
    explicit WorkingDirectoryRestorer(const std::string& saved) : saved_(saved) {}
    ~WorkingDirectoryRestorer() { changeDirectory(saved_.c_str()); }
    WorkingDirectoryRestorer(const WorkingDirectoryRestorer&) = delete;
    WorkingDirectoryRestorer& operator=(const WorkingDirectoryRestorer&) = delete;

private:
    const std::string& saved_;
};

// Removes the staging directory on every return after it was made. Its
// name is relative to the extraction directory, so this owner must go
// before the working directory is restored.
class StagingRemover {
public:
    explicit StagingRemover(const StagingArea& area) : area_(area) {}
    ~StagingRemover() { removeStagingArea(area_); }
    StagingRemover(const StagingRemover&) = delete;
    StagingRemover& operator=(const StagingRemover&) = delete;

private:
    const StagingArea& area_;
};

// One entry as the central directory describes it.
struct ArchiveEntry {
    zip_uint64_t index;
    std::string name;  // as stored, cut to 259 characters: what the lines show
    std::string path;  // the place it is installed to, in the form StagedModel uses
    bool directory;
    zip_uint64_t size;  // the declared decompressed size
};

// Every echoed text goes through printableText, so that no name can end
// its line early or forge one.
void emitText(const char* format, const std::string& text) {
    statusSink(statusTarget, format, printableText(text).c_str());
}

void emitUnusable(const char* extractDir, int number) {
    statusSink(statusTarget, kUnusableDirectory, printableText(extractDir).c_str(), number);
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// The name's components, with '/' and '\' both counted as separators.
std::vector<std::string> componentsOf(const std::string& name) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSeparator(name[end])) ++end;
        components.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

// An entry may only name a place inside the extraction directory (no
// absolute name, no drive letter, no ".." component), by a name that fits
// in one status line (no control byte) and that is not the service's own
// (no staging directory's name).
bool isAcceptableEntryName(const std::string& name) {
    if (name.empty() || isSeparator(name[0]) || hasControlByte(name)) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    for (const std::string& component : componentsOf(name)) {
        if (component == ".." || isStagingName(component)) return false;
    }
    return true;
}

bool isDirectoryEntry(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

// The name with its empty and "." components dropped, so that "a//b",
// "./a/b" and "a/b" are installed as the one file they name. Only '/'
// separates here, as in the directories an entry's name makes.
std::string installPath(const std::string& name) {
    std::string path;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string component = name.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!path.empty()) path += '/';
            path += component;
        }
        start = end + 1;
    }
    return path;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Reads every entry's name and declared size from the central directory
// before anything is written, so that an entry that may not be installed
// stops the extraction while nothing has changed.
bool readEntries(zip_t* archive, std::vector<ArchiveEntry>* entries, uint64_t* totalSize) {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_uint64_t entryIndex = static_cast<zip_uint64_t>(index);
        // The library gives no name only when it cannot build one (out of
        // memory); such an entry is refused like one with an empty name.
        const char* rawName = zip_get_name(archive, entryIndex, 0);
        ArchiveEntry entry{};
        entry.index = entryIndex;
        entry.name = rawName != nullptr ? std::string(rawName).substr(0, kEntryNameLimit) : "";
        entry.directory = isDirectoryEntry(entry.name);
        entry.path = installPath(entry.name);
        if (rawName == nullptr || !isAcceptableEntryName(entry.name) ||
            (!entry.directory && entry.path.empty())) {
            emitText(kRefusedEntry, entry.name);
            return false;
        }

        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, entryIndex, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
            statusSink(statusTarget, "ERROR 1.2: zip_fopen_index(%d) failed\r\n",
                       static_cast<int>(index));
            return false;
        }
        entry.size = entry.directory ? 0 : stat.size;
        *totalSize = saturatingAdd(*totalSize, entry.size);
        entries->push_back(entry);
    }
    return true;
}

// Copies the entry's decompressed bytes into the file. A read error, more
// bytes than the entry declares (which would let a small package fill the
// disk past what the space check allowed for) or a failed write ends the
// extraction with its own line.
bool copyEntry(zip_file_t* entry, FILE* output, std::vector<char>& chunk,
               const ArchiveEntry& info) {
    zip_uint64_t written = 0;
    for (;;) {
        zip_int64_t got = zip_fread(entry, chunk.data(), chunk.size());
        if (got == 0) return true;
        if (got < 0 || static_cast<zip_uint64_t>(got) > info.size - written) {
            emitText(kUnreadableEntry, info.name);
            return false;
        }
        size_t length = static_cast<size_t>(got);
        if (fwrite(chunk.data(), 1, length, output) != length) {
            emitText(kUnwritableEntry, info.name);
            return false;
        }
        written += static_cast<zip_uint64_t>(got);
    }
}

// Writes one file entry into the staging directory, flushed to the disk and
// closed: a full disk may show itself only in the flush or the close.
bool stageEntry(zip_t* archive, const StagingArea& area, const ArchiveEntry& info,
                std::vector<char>& chunk) {
    EntryOwner entry(zip_fopen_index(archive, info.index, 0));
    if (entry == nullptr) {
        statusSink(statusTarget, "ERROR 1.2: zip_fopen_index(%d) failed\r\n",
                   static_cast<int>(info.index));
        return false;
    }
    FileOwner output(createStagedFile(area, info.path));
    if (output == nullptr) {
        emitText(kRefusedEntry, info.name);
        return false;
    }
    if (!copyEntry(entry.get(), output.get(), chunk, info)) return false;
    bool flushed = flushToDisk(output.get()).ok();
    if (fclose(output.release()) != 0 || !flushed) {
        emitText(kUnwritableEntry, info.name);
        return false;
    }
    return true;
}

// A package of zero bytes is an archive with no entries. The archive library
// refuses an empty file as "not a zip archive", so that one case is told
// apart here, after the open has failed, leaving every other file's outcome
// to the library.
bool isEmptyFile(const char* path) {
    FileOwner file(openFile(path, "rb"));
    return file != nullptr && fgetc(file.get()) == EOF && !ferror(file.get());
}

}  // namespace

bool extractArchive(const char* archivePath, const char* extractDir) {
    // Opened before the working directory changes: the path is relative to
    // the download directory, and the library keeps the file open.
    int openError = 0;
    ArchiveOwner archive(zip_open(archivePath, 0, &openError));
    if (archive == nullptr && !(openError == ZIP_ER_NOZIP && isEmptyFile(archivePath))) {
        statusSink(statusTarget, "ERROR 1.1: zip_open failed: %d\r\n", openError);
        return false;
    }

    // The saved directory has no length limit. Without it, or without the
    // extraction directory as the working directory, nothing is extracted,
    // whatever the archive holds: entries would otherwise land beside the
    // package, and an archive of directories alone would report success for
    // a model that was never installed.
    std::string savedDirectory;
    if (!currentDirectory(savedDirectory)) {
        // The reason is not known here; 0 stands for it.
        emitUnusable(extractDir, 0);
        return false;
    }
    FileResult entered = enterDirectory(extractDir);
    if (!entered.ok()) {
        emitUnusable(extractDir, entered.number);
        return false;
    }
    WorkingDirectoryRestorer restorer(savedDirectory);

    std::vector<ArchiveEntry> entries;
    uint64_t totalSize = 0;
    if (archive != nullptr && !readEntries(archive.get(), &entries, &totalSize)) return false;
    if (entries.empty()) return true;
    bool writesFiles = false;
    for (const ArchiveEntry& entry : entries) writesFiles = writesFiles || !entry.directory;

    // The new files are written while the old ones still stand: the whole
    // declared size must fit beside them.
    if (writesFiles) {
        uint64_t freeBytes = 0;
        FileResult looked = freeSpaceBytes(".", &freeBytes);
        if (!looked.ok()) {
            emitUnusable(extractDir, looked.number);
            return false;
        }
        uint64_t needed = saturatingAdd(totalSize, kSpaceMargin);
        if (needed > freeBytes) {
            statusSink(statusTarget, kNoSpace, printableText(archivePath).c_str(),
                       static_cast<unsigned long long>(needed),
                       static_cast<unsigned long long>(freeBytes));
            return false;
        }
    }

    StagingArea area;
    FileResult made = createStagingArea(&area);
    if (!made.ok()) {
        emitUnusable(extractDir, made.number);
        return false;
    }
    StagingRemover remover(area);

    StagedModel model;
    std::vector<const ArchiveEntry*> stagedFrom;  // the entry of each of model.files
    std::set<std::string> staged;
    std::vector<char> chunk(kCopyChunk);
    for (const ArchiveEntry& entry : entries) {
        if (entry.directory) {
            if (!entry.path.empty()) model.directories.push_back(entry.path);
            continue;
        }
        // A later entry of the same path replaces the earlier one's bytes.
        if (!stageEntry(archive.get(), area, entry, chunk)) return false;
        if (staged.insert(entry.path).second) {
            model.files.push_back(entry.path);
            stagedFrom.push_back(&entry);
        }
    }

    int blocked = findBlockedFile(model);
    if (blocked >= 0) {
        emitText(kRefusedEntry, stagedFrom[static_cast<size_t>(blocked)]->name);
        return false;
    }
    FileResult failure;
    if (!placeStagedModel(area, model, &failure)) {
        emitUnusable(extractDir, failure.number);
        return false;
    }
    return true;
}
