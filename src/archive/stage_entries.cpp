#include "archive/stage_entries.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "digest/sha1.h"
#include "protocol/numbered_lines.h"

namespace {

// The workers' copy buffers together: 1 MiB of the service's 16 MiB
// budget, however many workers there are. On deflated entries 128 KiB
// pieces extracted about 10% faster than 16 KiB ones, and 256 KiB no
// faster than 128 KiB; up to eight workers get 128 KiB each, more share
// the budget, down to 64 KiB each.
constexpr size_t kCopyBudget = 1024 * 1024;
constexpr size_t kLargestCopyChunk = 128 * 1024;
constexpr size_t kSmallestCopyChunk = 64 * 1024;

size_t copyChunkFor(size_t workers) {
    size_t share = kCopyBudget / (workers == 0 ? 1 : workers);
    share -= share % (16 * 1024);
    return share > kLargestCopyChunk    ? kLargestCopyChunk
           : share < kSmallestCopyChunk ? kSmallestCopyChunk
                                        : share;
}
// Bytes written between two requests to start the writeback: the disk
// writes the file while the rest is inflated, and the final flush waits
// for little more than the last piece. Without them the flushes of 200 MiB
// took about a fifth of the extraction; steps from 1 to 8 MiB did equally well.
constexpr zip_uint64_t kWritebackStep = 4 * 1024 * 1024;
constexpr size_t kNoFailure = SIZE_MAX;

struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryOwner = std::unique_ptr<zip_file_t, EntryCloser>;

// What the workers share. `files` positions are archive order; every
// member below `lock` is guarded by it, `failedAt` is also read without it
// by the copy loops.
struct StagingWork {
    StagingWork(const StagingArea& stagingArea, const std::vector<const ArchiveEntry*>& entries,
                bool (*stopQuery)())
        : area(stagingArea),
          files(entries),
          stopRequested(stopQuery),
          waitsForEarlier(entries.size(), 0),
          done(entries.size(), 0),
          created(entries.size(), 0),
          contents(entries.size()) {}

    const StagingArea& area;
    const std::vector<const ArchiveEntry*>& files;
    bool (*stopRequested)();            // null when nothing outside ends the staging
    std::vector<char> waitsForEarlier;  // per position
    size_t copyChunk = kLargestCopyChunk;

    std::mutex lock;
    std::condition_variable entryDone;
    size_t next = 0;                           // the next position to take
    std::vector<char> done;                    // per position
    size_t doneBelow = 0;                      // every position below it is done
    std::atomic<size_t> failedAt{kNoFailure};  // the first position that failed
    StageFailure failure;                      // its line

    // Per position, set only by the worker that took it: its staged file
    // was created. Read once the workers are joined.
    std::vector<char> created;
    // Per position, likewise: what the staged file holds.
    std::vector<StagedContent> contents;
};

StageFailure textFailure(const char* format, const std::string& name) {
    StageFailure failure;
    failure.format = format;
    failure.text = name;
    return failure;
}

// True when a worker must give up the entry at `position`: an earlier one
// failed, and its line is the one reported.
bool overtaken(const StagingWork& work, size_t position) {
    return work.failedAt.load(std::memory_order_relaxed) < position;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Marks each file entry whose staged file could meet that of an earlier
// one: the same path, or one path a parent directory of the other. Letter
// case is ignored, for file systems that ignore it; a mark only costs
// waiting, never changes an outcome.
std::vector<char> markOrderedEntries(const std::vector<const ArchiveEntry*>& files) {
    std::vector<char> marks(files.size(), 0);
    std::set<std::string> earlierFiles;
    std::set<std::string> earlierParents;
    for (size_t position = 0; position < files.size(); ++position) {
        std::string key = files[position]->path;
        for (char& c : key) c = lowerAscii(c);
        bool meets = earlierFiles.count(key) != 0 || earlierParents.count(key) != 0;
        for (size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            std::string parent = key.substr(0, slash);
            meets = meets || earlierFiles.count(parent) != 0;
            earlierParents.insert(parent);
        }
        marks[position] = meets ? 1 : 0;
        earlierFiles.insert(key);
    }
    return marks;
}

// Copies the entry's decompressed bytes into the file, starting the
// writeback every few MiB. A read error, more bytes than the entry declares
// (which would let a small package fill the disk past what the space check
// allowed for) or a failed write fails the entry; an earlier entry's
// failure ends the copy without one of its own.
bool copyEntry(StagingWork& work, size_t position, zip_file_t* entry, FILE* output,
               std::vector<char>& chunk, StageFailure* failure) {
    const ArchiveEntry& info = *work.files[position];
    zip_uint64_t written = 0;
    zip_uint64_t writebackAt = kWritebackStep;
    // The digest goes into the installation's record, by which a restart
    // after a kill tells a whole staged or placed file from a torn one.
    Sha1Context digest;
    sha1Init(&digest);
    for (;;) {
        if (overtaken(work, position)) return false;
        if (work.stopRequested != nullptr && work.stopRequested()) {
            failure->format = kEntryRefusedLine;
            failure->stopped = true;
            return false;
        }
        zip_int64_t got = zip_fread(entry, chunk.data(), chunk.size());
        if (got == 0) {
            work.contents[position] = {written, finishDigestText(&digest)};
            return true;
        }
        if (got < 0 || static_cast<zip_uint64_t>(got) > info.size - written) {
            *failure = textFailure(kEntryUnreadableLine, info.name);
            return false;
        }
        size_t length = static_cast<size_t>(got);
        if (fwrite(chunk.data(), 1, length, output) != length) {
            *failure = textFailure(kEntryUnwritableLine, info.name);
            return false;
        }
        sha1Update(&digest, reinterpret_cast<const unsigned char*>(chunk.data()),
                   static_cast<uint32_t>(length));
        written += static_cast<zip_uint64_t>(got);
        if (written >= writebackAt) {
            if (!startWriteback(output).ok()) {
                *failure = textFailure(kEntryUnwritableLine, info.name);
                return false;
            }
            writebackAt = written + kWritebackStep;
        }
    }
}

// Writes one file entry into the staging directory, flushed to the disk and
// closed: a full disk may show itself only in the flush or the close.
bool stageEntry(StagingWork& work, size_t position, zip_t* archive, std::vector<char>& chunk,
                StageFailure* failure) {
    const ArchiveEntry& info = *work.files[position];
    EntryOwner entry(zip_fopen_index(archive, info.index, 0));
    if (entry == nullptr) {
        failure->format = kEntryUnopenableLine;
        failure->numbered = true;
        failure->number = static_cast<int>(info.index);
        return false;
    }
    FileOwner output(createStagedFile(work.area, info.root, info.path));
    if (output == nullptr) {
        *failure = textFailure(kEntryRefusedLine, info.name);
        return false;
    }
    work.created[position] = 1;
    if (!copyEntry(work, position, entry.get(), output.get(), chunk, failure)) return false;
    bool flushed = flushToDisk(output.get()).ok();
    if (fclose(output.release()) != 0 || !flushed) {
        *failure = textFailure(kEntryUnwritableLine, info.name);
        return false;
    }
    return true;
}

// Takes entries until none is left or one has failed.
void stageEntries(StagingWork& work, zip_t* archive) {
    std::vector<char> chunk(work.copyChunk);
    for (;;) {
        size_t position;
        {
            std::unique_lock<std::mutex> held(work.lock);
            if (work.next == work.files.size() || work.failedAt != kNoFailure) return;
            position = work.next++;
            // Every earlier entry has been taken already, and none of their
            // workers waits for a later one: the wait always ends.
            if (work.waitsForEarlier[position]) {
                work.entryDone.wait(
                    held, [&] { return work.doneBelow == position || overtaken(work, position); });
                if (overtaken(work, position)) return;
            }
        }

        StageFailure failure;
        bool staged = stageEntry(work, position, archive, chunk, &failure);
        {
            std::lock_guard<std::mutex> held(work.lock);
            if (!staged && failure.format != nullptr && position < work.failedAt) {
                work.failedAt = position;
                work.failure = failure;
            }
            work.done[position] = 1;
            while (work.doneBelow < work.files.size() && work.done[work.doneBelow]) {
                ++work.doneBelow;
            }
        }
        work.entryDone.notify_all();
    }
}

// One further worker: its own handle on the package, from the spare file.
void stageEntriesFrom(StagingWork& work, FILE* spare) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(spare, 0, -1, &error);
    if (source == nullptr) {
        fclose(spare);
        zip_error_fini(&error);
        return;
    }
    // From here the source owns the file; freeing it closes the file.
    ArchiveOwner archive(zip_open_from_source(source, 0, &error));
    zip_error_fini(&error);
    if (archive == nullptr) {
        zip_source_free(source);
        return;
    }
    stageEntries(work, archive.get());
}

// A file that could not be created or written may have failed for what the
// other workers wrote at the same time: a full disk, no descriptor left.
bool mayDependOnOthers(const StageFailure& failure) {
    return !failure.stopped &&
           (failure.format == kEntryRefusedLine || failure.format == kEntryUnwritableLine);
}

// Gives such a failure the outcome that writing the entries in archive
// order has. The entries before the failed one were written whole, with
// less room and fewer descriptors left than they would have had in order.
// What later entries wrote is removed (none of them shares a path with an
// earlier one: such an entry waits, and the failure overtook it), and from
// the failed entry on the entries are written again one after the other.
void resumeInOrder(StagingWork& work, zip_t* archive) {
    size_t failed = work.failedAt;
    for (size_t position = failed + 1; position < work.files.size(); ++position) {
        if (work.created[position]) {
            removeStagedFile(work.area, work.files[position]->root, work.files[position]->path);
        }
    }
    work.next = failed;
    work.failedAt = kNoFailure;
    work.failure = StageFailure{};
    for (size_t position = failed; position < work.files.size(); ++position) {
        work.done[position] = 0;
    }
    work.doneBelow = failed;
    stageEntries(work, archive);
}

}  // namespace

bool stageFileEntries(zip_t* archive, std::vector<FileOwner> spareArchives, const StagingArea& area,
                      const std::vector<const ArchiveEntry*>& files, bool (*stopRequested)(),
                      std::vector<StagedContent>* contents, StageFailure* failure) {
    StagingWork work(area, files, stopRequested);
    if (!spareArchives.empty()) work.waitsForEarlier = markOrderedEntries(files);
    work.copyChunk = copyChunkFor(spareArchives.size() + 1);

    std::vector<std::thread> workers;
    workers.reserve(spareArchives.size());
    for (FileOwner& spare : spareArchives) {
        FILE* file = spare.release();
        // A thread that cannot be started leaves its share to the others.
        try {
            workers.emplace_back(stageEntriesFrom, std::ref(work), file);
        } catch (const std::system_error&) {
            fclose(file);
        }
    }
    stageEntries(work, archive);
    for (std::thread& worker : workers) worker.join();

    if (work.failedAt != kNoFailure && !workers.empty() && mayDependOnOthers(work.failure)) {
        resumeInOrder(work, archive);
    }
    if (work.failedAt == kNoFailure) {
        *contents = std::move(work.contents);
        return true;
    }
    *failure = work.failure;
    return false;
}
