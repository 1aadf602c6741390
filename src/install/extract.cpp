#include "install/extract.h"

#include <zip.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/status_stream.h"
#include "platform/files.h"

namespace {

// Entry names are handled as their first 259 characters, whatever the
// archive stores.
constexpr size_t kEntryNameLimit = kPathCapacity;
constexpr size_t kCopyChunk = 16384;
constexpr unsigned kDirectoryMode = 0755;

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

void emit(const char* format, const char* text) {
    statusSink(statusTarget, format, text);
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// An entry may only name a place inside the extraction directory: no
// absolute name, no drive letter, no ".." component, with '/' and '\' both
// counted as separators.
bool staysInsideExtractionDirectory(const std::string& name) {
    if (!name.empty() && isSeparator(name[0])) return false;
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSeparator(name[end])) ++end;
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

bool isDirectoryEntry(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

void makeDirectoryWithMode(const char* path) {
    makeDirectory(path);
    setMode(path, kDirectoryMode);
}

// Makes every directory that the name's '/' separators delimit, parents
// before children. Failures show up in the file creation that follows.
void makeParentDirectories(const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        makeDirectoryWithMode(name.substr(0, slash).c_str());
    }
}

FILE* createOutputFile(const std::string& name) {
    FILE* file = openFile(name.c_str(), "wb");
    if (file != nullptr) return file;
    makeParentDirectories(name);
    return openFile(name.c_str(), "wb");
}

// Copies the entry's decompressed bytes into the file. A read error or a
// failed write (a full disk) must not leave a truncated file behind a
// success, so each one ends the extraction with its own line.
bool copyEntry(zip_file_t* entry, FILE* output, std::vector<char>& chunk, const std::string& name) {
    for (;;) {
        zip_int64_t got = zip_fread(entry, chunk.data(), chunk.size());
        if (got == 0) return true;
        if (got < 0) {
            emit("ERROR 1.6: zip_fread(%s) failed\r\n", name.c_str());
            return false;
        }
        size_t length = static_cast<size_t>(got);
        if (fwrite(chunk.data(), 1, length, output) != length) {
            emit("ERROR 1.7: fwrite(%s) failed\r\n", name.c_str());
            return false;
        }
    }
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
    if (archive == nullptr) {
        if (openError == ZIP_ER_NOZIP && isEmptyFile(archivePath)) return true;
        statusSink(statusTarget, "ERROR 1.1: zip_open failed: %d\r\n", openError);
        return false;
    }

    // The saved directory has no length limit. When it cannot be read, or
    // the extraction directory cannot be entered, the working directory is
    // left alone and no entry is written anywhere: every file entry would
    // otherwise land beside the package.
    std::string savedDirectory;
    bool insideExtractDir = currentDirectory(savedDirectory) && changeDirectory(extractDir);
    std::optional<WorkingDirectoryRestorer> restorer;
    if (insideExtractDir) restorer.emplace(savedDirectory);

    std::vector<char> chunk(kCopyChunk);
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        zip_uint64_t entryIndex = static_cast<zip_uint64_t>(index);
        // The library gives no name only when it cannot build one (out of
        // memory); such an entry is treated like one with an empty name,
        // which no file can be created for.
        const char* rawName = zip_get_name(archive.get(), entryIndex, 0);
        std::string name =
            rawName != nullptr ? std::string(rawName).substr(0, kEntryNameLimit) : "";

        if (rawName == nullptr || !staysInsideExtractionDirectory(name)) {
            emit("ERROR 1.3: fopen(%s) failed\r\n", name.c_str());
            return false;
        }

        if (isDirectoryEntry(name)) {
            // Like a directory that cannot be made: passed over silently.
            if (insideExtractDir) makeDirectoryWithMode(name.c_str());
            continue;
        }

        EntryOwner entry(zip_fopen_index(archive.get(), entryIndex, 0));
        if (entry == nullptr) {
            statusSink(statusTarget, "ERROR 1.2: zip_fopen_index(%d) failed\r\n",
                       static_cast<int>(index));
            return false;
        }

        FileOwner output(insideExtractDir ? createOutputFile(name) : nullptr);
        if (output == nullptr) {
            emit("ERROR 1.3: fopen(%s) failed\r\n", name.c_str());
            return false;
        }

        if (!copyEntry(entry.get(), output.get(), chunk, name)) return false;
        entry.reset();
        // Buffered bytes reach the disk only here: a full disk may first
        // show itself in the close.
        if (fclose(output.release()) != 0) {
            emit("ERROR 1.7: fwrite(%s) failed\r\n", name.c_str());
            return false;
        }
    }
    return true;
}
