#include "install/extract.h"

#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install/install_record.h"
#include "install/install_stop.h"
#include "install/line_text.h"
#include "install/placement.h"
#include "install/stage_entries.h"
#include "install/staging.h"
#include "install/status_stream.h"
#include "platform/console.h"
#include "platform/files.h"
#include "protocol/numbered_lines.h"

namespace {

// Entry names are handled as their first 259 characters, whatever the
// archive stores.
constexpr size_t kEntryNameLimit = kPathCapacity;
// Workers that stage entries at once, at most. A deflated entry is
// inflated by one worker at about 110 MiB/s, so an archive of more deflated
// entries than workers takes a second round of them: with eight, a package
// of eleven such 48 MiB entries took twice the time of one. Each worker
// costs an inflater's state and a handle on the package; the copy buffers
// share a fixed budget (stage_entries.cpp).
constexpr unsigned kMaxWorkers = 16;
// Room asked for beyond the entries' own sizes: directories, the staging
// directory and the file system's own records take some too.
constexpr uint64_t kSpaceMargin = 64 * 1024;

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

// Removes the staging directories and the record on every return after
// the main root was made, unless a placement that could not be undone needs
// them for the next start. Their names are relative to the extraction
// directory, so this owner must go before the working directory is restored.
class StagingCleanup {
public:
    explicit StagingCleanup(const StagingArea& area) : area_(area) {}
    ~StagingCleanup() {
        if (!keep_) removeRecordedRoots("", stagingRecord(area_));
    }
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;

    void keep() { keep_ = true; }

private:
    const StagingArea& area_;
    bool keep_ = false;
};

// Marks a placement in progress for the service's stop, which waits for it.
class PlacementMark {
public:
    PlacementMark() = default;
    ~PlacementMark() { endPlacement(); }
    PlacementMark(const PlacementMark&) = delete;
    PlacementMark& operator=(const PlacementMark&) = delete;
};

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

// The client gets the numbered line; the journal's line about the download
// adds the directory and the reason in words, for whoever looks after the
// machine.
void emitUnusable(const char* extractDir, int number) {
    statusSink(statusTarget, kUnusableDirectoryLine, printableText(extractDir).c_str(), number);
    if (statusTarget == nullptr) return;
    std::string note = "extraction directory " + printableText(extractDir) + ": " +
                       (number != 0 ? strerror(number) : "reason unknown");
    std::string& journal = statusTarget->journalNote;
    journal = journal.empty() ? note : note + "; " + journal;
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
// (no name of the form of a staging directory or a move's copy).
bool isAcceptableEntryName(const std::string& name) {
    if (name.empty() || isSeparator(name[0]) || hasControlByte(name)) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    for (const std::string& component : componentsOf(name)) {
        if (component == ".." || isReservedName(component)) return false;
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
    FileOwner file(openFile(path, "rb"));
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
        FileOwner spare(openFile(archivePath, "rb"));
        if (spare == nullptr) break;
        spares.push_back(std::move(spare));
    }
    return spares;
}

// Plan: the entries, the model they make and the file systems its files
// land on. False after the line of an entry that may not be installed.
bool planExtraction(zip_t* archive, const char* extractDir, ExtractionPlan* plan) {
    if (archive != nullptr && !readEntries(archive, &plan->entries, &plan->totalSize)) {
        return false;
    }
    std::map<std::string, size_t> modelIndex;
    for (const ArchiveEntry& entry : plan->entries) {
        if (entry.directory) {
            if (!entry.path.empty()) plan->model.directories.push_back(entry.path);
            continue;
        }
        // A later entry of the same path replaces the earlier one's bytes.
        if (modelIndex.emplace(entry.path, plan->model.files.size()).second) {
            plan->model.files.push_back(entry.path);
        }
    }
    FileResult planned = planFileSystems(plan->model, &plan->fileSystems);
    if (!planned.ok()) {
        emitUnusable(extractDir, planned.number);
        return false;
    }
    for (ArchiveEntry& entry : plan->entries) {
        if (entry.directory) continue;
        size_t index = modelIndex[entry.path];
        entry.root = plan->fileSystems.ofFile[index];
        plan->fileEntries.push_back(&entry);
        plan->modelFileOf.push_back(index);
        if (plan->stagedFrom.size() == index) plan->stagedFrom.push_back(&entry);
    }
    return true;
}

// Space: the new files are written while the old ones still stand, so each
// file system must hold the declared sizes of the files that land on it
// beside what it holds.
bool checkSpace(const ExtractionPlan& plan, const char* archivePath, const char* extractDir) {
    std::vector<uint64_t> needed(plan.fileSystems.directories.size(), 0);
    for (size_t position = 0; position < plan.fileEntries.size(); ++position) {
        const ArchiveEntry& entry = *plan.fileEntries[position];
        needed[entry.root] = saturatingAdd(needed[entry.root], entry.size);
    }
    for (size_t root = 0; root < needed.size() && !plan.fileEntries.empty(); ++root) {
        if (root > 0 && needed[root] == 0) continue;
        uint64_t freeBytes = 0;
        FileResult looked = freeSpaceBytes(plan.fileSystems.directories[root].c_str(), &freeBytes);
        if (!looked.ok()) {
            emitUnusable(extractDir, looked.number);
            return false;
        }
        uint64_t wanted = saturatingAdd(needed[root], kSpaceMargin);
        if (wanted > freeBytes) {
            statusSink(statusTarget, kNoSpaceLine, printableText(archivePath).c_str(),
                       static_cast<unsigned long long>(wanted),
                       static_cast<unsigned long long>(freeBytes));
            return false;
        }
    }
    return true;
}

// Stage: every file entry written whole into the staging roots, by several
// workers at once, each root named by the record before it is made.
// `*contents` gets what each of model.files holds.
bool stageModel(zip_t* archive, std::vector<FileOwner> spareArchives, const ExtractionPlan& plan,
                const StagingArea& area, const char* extractDir,
                std::vector<StagedContent>* contents) {
    FileResult step = writeRecord("", stagingRecord(area));
    if (step.ok()) step = createFurtherRoots(area);
    if (!step.ok()) {
        emitUnusable(extractDir, step.number);
        return false;
    }
    if (spareArchives.size() >= plan.fileEntries.size()) {
        spareArchives.resize(plan.fileEntries.empty() ? 0 : plan.fileEntries.size() - 1);
    }
    StageFailure failure;
    std::vector<StagedContent> entryContents;
    if (!stageFileEntries(archive, std::move(spareArchives), area, plan.fileEntries, &entryContents,
                          &failure)) {
        if (failure.stopped) {
            emitUnusable(extractDir, EINTR);
        } else {
            emitFailure(failure);
        }
        return false;
    }
    int blocked = findBlockedFile(plan.model);
    if (blocked >= 0) {
        emitText(kEntryRefusedLine, plan.stagedFrom[static_cast<size_t>(blocked)]->name);
        return false;
    }
    syncStagedDirectories(area, plan.model, plan.fileSystems);
    // The last entry of a path is the one staged under it.
    contents->assign(plan.model.files.size(), StagedContent{});
    for (size_t position = 0; position < plan.fileEntries.size(); ++position) {
        (*contents)[plan.modelFileOf[position]] = entryContents[position];
    }
    return true;
}

// Place: the record of every step on the disk, then the steps, then the
// changed directories on the disk. A stop that comes meanwhile waits; one
// that came before keeps the placement from beginning.
bool placeModel(const ExtractionPlan& plan, const StagingArea& area,
                const std::vector<StagedContent>& contents, const char* extractDir,
                StagingCleanup* cleanup) {
    InstallRecord record = placementRecord(area, plan.model, plan.fileSystems, contents);
    if (!beginPlacement()) {
        emitUnusable(extractDir, EINTR);
        return false;
    }
    PlacementMark mark;
    FileResult step = writeRecord("", record);
    if (!step.ok()) {
        emitUnusable(extractDir, step.number);
        return false;
    }
    if (!placeRecorded("", record, &step)) {
        if (!rollBackRecorded("", record)) {
            // The set-aside files may be the only copies of the old ones:
            // the next start puts them back from the record.
            cleanup->keep();
            printLine("installation in %s could not be undone; the next start finishes it\n",
                      printableText(extractDir).c_str());
        }
        syncPlacedDirectories("", record);
        emitUnusable(extractDir, step.number);
        return false;
    }
    syncPlacedDirectories("", record);
    return true;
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
        statusSink(statusTarget, kArchiveUnopenableLine, openError);
        return false;
    }
    std::vector<FileOwner> spareArchives = openSpareArchives(archivePath, archive.get());

    // The saved directory has no length limit. Without it, or without the
    // extraction directory as the working directory, nothing is extracted,
    // whatever the archive holds: entries would otherwise land beside the
    // package, and an archive of directories alone would report success for
    // a model that was never installed.
    std::string savedDirectory;
    if (!currentDirectory(&savedDirectory)) {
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

    ExtractionPlan plan;
    if (!planExtraction(archive.get(), extractDir, &plan)) return false;
    if (plan.entries.empty()) return true;
    if (!checkSpace(plan, archivePath, extractDir)) return false;

    StagingArea area;
    FileResult made = createStagingArea(plan.fileSystems, &area);
    if (!made.ok()) {
        emitUnusable(extractDir, made.number);
        return false;
    }
    StagingCleanup cleanup(area);
    std::vector<StagedContent> contents;
    if (!stageModel(archive.get(), std::move(spareArchives), plan, area, extractDir, &contents)) {
        return false;
    }
    return placeModel(plan, area, contents, extractDir, &cleanup);
}
