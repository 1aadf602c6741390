#include "install/extract.h"

#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install/line_text.h"
#include "install/stage_entries.h"
#include "install/staging.h"
#include "install/status_lines.h"
#include "install/status_stream.h"
#include "platform/files.h"

namespace {

// Entry names are handled as their first 259 characters, whatever the
// archive stores.
constexpr size_t kEntryNameLimit = kPathCapacity;
// Workers that stage entries at once, at most: more rarely gain, as the
// disk's writes then set the pace, and each costs a copy buffer and an
// inflater's state.
constexpr unsigned kMaxWorkers = 8;
// Room asked for beyond the entries' own sizes: directories, the staging
// directory and the file system's own records take some too.
constexpr uint64_t kSpaceMargin = 64 * 1024;

constexpr const char* kNoSpace =
    "ERROR 1.8: not enough space to extract %s (%llu bytes needed, %llu free)\r\n";
constexpr const char* kUnusableDirectory =
    "ERROR 1.9: Couldn't use extraction directory %s (error %d)\r\n";

// Set by setExtractionWorkers; 0 lets the machine decide.
int forcedWorkers = 0;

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

// Every echoed text goes through printableText, so that no name can end
// its line early or forge one.
void emitText(const char* format, const std::string& text) {
    statusSink(statusTarget, format, printableText(text).c_str());
}

void emitFailure(const StageFailure& failure) {
    if (failure.numbered) {
        statusSink(statusTarget, failure.format, failure.number);
    } else {
        emitText(failure.format, failure.text);
    }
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
            emitText(kEntryRefusedLine, entry.name);
            return false;
        }

        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, entryIndex, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
            statusSink(statusTarget, kEntryUnopenableLine, static_cast<int>(index));
            return false;
        }
        entry.size = entry.directory ? 0 : stat.size;
        *totalSize = saturatingAdd(*totalSize, entry.size);
        entries->push_back(entry);
    }
    return true;
}

// A package of zero bytes is an archive with no entries. The archive library
// refuses an empty file as "not a zip archive", so that one case is told
// apart here, after the open has failed, leaving every other file's outcome
// to the library.
bool isEmptyFile(const char* path) {
    FileOwner file(openFileUtf8(path, "rb"));
    return file != nullptr && fgetc(file.get()) == EOF && !ferror(file.get());
}

// How many workers may stage entries: the forced count, else one per
// hardware thread, at most kMaxWorkers; at least one.
size_t workerLimit() {
    if (forcedWorkers > 0) return static_cast<size_t>(forcedWorkers);
    unsigned threads = std::thread::hardware_concurrency();
    return threads == 0 ? 1 : threads < kMaxWorkers ? threads : kMaxWorkers;
}

// The package opened once more for each further worker, as many as the
// archive has entries to share. They are opened by the name relative to
// the working directory at the call, so before it changes; a file that
// cannot be opened only means a worker fewer.
std::vector<FileOwner> openSpareArchives(const char* archivePath, zip_t* archive) {
    std::vector<FileOwner> spares;
    zip_int64_t count = archive != nullptr ? zip_get_num_entries(archive, 0) : 0;
    if (count < 2) return spares;
    size_t workers = workerLimit();
    if (static_cast<uint64_t>(count) < workers) workers = static_cast<size_t>(count);
    while (spares.size() + 1 < workers) {
        FileOwner spare(openFileUtf8(archivePath, "rb"));
        if (spare == nullptr) break;
        spares.push_back(std::move(spare));
    }
    return spares;
}

}  // namespace

void setExtractionWorkers(int workers) {
    forcedWorkers = workers > 0 ? workers : 0;
}

bool extractArchive(const char* archivePath, const char* extractDir) {
    // Opened before the working directory changes: the path is relative to
    // the download directory, and the library keeps the file open.
    int openError = 0;
    ArchiveOwner archive(zip_open(archivePath, 0, &openError));
    if (archive == nullptr && !(openError == ZIP_ER_NOZIP && isEmptyFile(archivePath))) {
        statusSink(statusTarget, "ERROR 1.1: zip_open failed: %d\r\n", openError);
        return false;
    }
    std::vector<FileOwner> spareArchives = openSpareArchives(archivePath, archive.get());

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
    FileResult entered = changeDirectory(extractDir);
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

    // Every file entry is written before anything is placed, so they can
    // be written by several workers at once; the placement stays in order.
    StagedModel model;
    std::vector<const ArchiveEntry*> stagedFrom;  // the entry of each of model.files
    std::vector<const ArchiveEntry*> fileEntries;
    std::set<std::string> staged;
    for (const ArchiveEntry& entry : entries) {
        if (entry.directory) {
            if (!entry.path.empty()) model.directories.push_back(entry.path);
            continue;
        }
        fileEntries.push_back(&entry);
        // A later entry of the same path replaces the earlier one's bytes.
        if (staged.insert(entry.path).second) {
            model.files.push_back(entry.path);
            stagedFrom.push_back(&entry);
        }
    }
    if (spareArchives.size() >= fileEntries.size()) {
        spareArchives.resize(fileEntries.empty() ? 0 : fileEntries.size() - 1);
    }
    StageFailure failure;
    if (!stageFileEntries(archive.get(), std::move(spareArchives), area, fileEntries, &failure)) {
        emitFailure(failure);
        return false;
    }

    int blocked = findBlockedFile(model);
    if (blocked >= 0) {
        emitText(kEntryRefusedLine, stagedFrom[static_cast<size_t>(blocked)]->name);
        return false;
    }
    FileResult placement;
    if (!placeStagedModel(area, model, &placement)) {
        emitUnusable(extractDir, placement.number);
        return false;
    }
    return true;
}
