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

#include "archive/archive_plan.h"
#include "archive/stage_entries.h"
#include "archive/staging.h"
#include "install/install_record.h"
#include "install/install_stop.h"
#include "install/placement.h"
#include "install/staging_record.h"
#include "platform/console.h"
#include "platform/files.h"
#include "protocol/line_text.h"
#include "protocol/numbered_lines.h"
#include "protocol/status_stream.h"

namespace {

void emitFailure(const StageFailure& failure) {
    if (failure.numbered) {
        statusSink(statusTarget, failure.format, failure.number);
    } else {
        emitEchoed(failure.format, failure.text);
    }
}

// Workers that stage entries at once, at most. A deflated entry is
// inflated by one worker at about 110 MiB/s, so an archive of more deflated
// entries than workers takes a second round of them: with eight, a package
// of eleven such 48 MiB entries took twice the time of one. Each worker
// costs an inflater's state and a handle on the package; the copy buffers
// share a fixed budget (stage_entries.cpp).
constexpr unsigned kMaxWorkers = 16;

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

// Stage: every file entry written whole into the staging roots, by several
// workers at once, each root named by the record before it is made.
// `*contents` gets what each of model.files holds.
bool stageModel(zip_t* archive, std::vector<FileOwner> spareArchives, const ExtractionPlan& plan,
                const StagingArea& area, const char* extractDir,
                std::vector<StagedContent>* contents) {
    FileResult step = writeRecord("", stagingRecord(area));
    if (step.ok()) step = createFurtherRoots(area);
    if (!step.ok()) {
        emitUnusableDirectory(extractDir, step.number);
        return false;
    }
    if (spareArchives.size() >= plan.fileEntries.size()) {
        spareArchives.resize(plan.fileEntries.empty() ? 0 : plan.fileEntries.size() - 1);
    }
    StageFailure failure;
    std::vector<StagedContent> entryContents;
    if (!stageFileEntries(archive, std::move(spareArchives), area, plan.fileEntries,
                          installStopRequested, &entryContents, &failure)) {
        if (failure.stopped) {
            emitUnusableDirectory(extractDir, EINTR);
        } else {
            emitFailure(failure);
        }
        return false;
    }
    int blocked = findBlockedFile(plan.model);
    if (blocked >= 0) {
        emitEchoed(kEntryRefusedLine, plan.stagedFrom[static_cast<size_t>(blocked)]->name);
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
        emitUnusableDirectory(extractDir, EINTR);
        return false;
    }
    PlacementMark mark;
    FileResult step = writeRecord("", record);
    if (!step.ok()) {
        emitUnusableDirectory(extractDir, step.number);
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
        emitUnusableDirectory(extractDir, step.number);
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
        emitUnusableDirectory(extractDir, 0);
        return false;
    }
    FileResult entered = changeDirectory(extractDir);
    if (!entered.ok()) {
        emitUnusableDirectory(extractDir, entered.number);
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
        emitUnusableDirectory(extractDir, made.number);
        return false;
    }
    StagingCleanup cleanup(area);
    std::vector<StagedContent> contents;
    if (!stageModel(archive.get(), std::move(spareArchives), plan, area, extractDir, &contents)) {
        return false;
    }
    return placeModel(plan, area, contents, extractDir, &cleanup);
}
