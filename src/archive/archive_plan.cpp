#include "archive/archive_plan.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "protocol/line_text.h"
#include "protocol/numbered_lines.h"
#include "protocol/status_stream.h"

namespace {

// Entry names are handled as their first 259 characters, whatever the
// archive stores.
constexpr size_t kEntryNameLimit = kPathCapacity;
// Room asked for beyond the entries' own sizes: directories, the staging
// directory and the file system's own records take some too.
constexpr uint64_t kSpaceMargin = 64 * 1024;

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

// A component that some system reads as the directory itself or its
// parent: "..", and on Windows any name of dots and spaces alone, whose
// trailing dots and spaces the system drops ("...", ". ", ".. "). A single
// "." and an empty component are dropped from the path installed.
bool isDotsAndSpaces(const std::string& component) {
    if (component.empty() || component == ".") return false;
    for (char c : component) {
        if (c != '.' && c != ' ') return false;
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
            emitEchoed(kEntryRefusedLine, entry.name);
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

}  // namespace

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
        if (isDotsAndSpaces(component) || isReservedName(component)) return false;
    }
    return true;
}

// Every echoed text goes through printableText, so that no name can end
// its line early or forge one.
void emitEchoed(const char* format, const std::string& text) {
    statusSink(statusTarget, format, printableText(text).c_str());
}

// The client gets the numbered line; the journal's line about the download
// adds the directory and the reason in words, for whoever looks after the
// machine.
void emitUnusableDirectory(const char* extractDir, int number) {
    statusSink(statusTarget, kUnusableDirectoryLine, printableText(extractDir).c_str(), number);
    if (statusTarget == nullptr) return;
    std::string note = "extraction directory " + printableText(extractDir) + ": " +
                       (number != 0 ? strerror(number) : "reason unknown");
    std::string& journal = statusTarget->journalNote;
    journal = journal.empty() ? note : note + "; " + journal;
}

// Plan: the entries, the model they make and the file systems its files
// land on. False after the line of an entry that may not be installed.
bool planExtraction(zip_t* archive, const char* extractDir, const std::string& base,
                    ExtractionPlan* plan) {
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
    FileResult planned = planFileSystems(plan->model, base, &plan->fileSystems);
    if (!planned.ok()) {
        emitUnusableDirectory(extractDir, planned.number);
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
bool checkSpace(const ExtractionPlan& plan, const char* shownPackage, const char* extractDir,
                const std::string& base) {
    std::vector<uint64_t> needed(plan.fileSystems.directories.size(), 0);
    for (size_t position = 0; position < plan.fileEntries.size(); ++position) {
        const ArchiveEntry& entry = *plan.fileEntries[position];
        needed[entry.root] = saturatingAdd(needed[entry.root], entry.size);
    }
    for (size_t root = 0; root < needed.size() && !plan.fileEntries.empty(); ++root) {
        if (root > 0 && needed[root] == 0) continue;
        uint64_t freeBytes = 0;
        const std::string& directory = plan.fileSystems.directories[root];
        std::string path = directory != "." ? base + directory
                           : base.empty()   ? std::string(".")
                                            : base;
        FileResult looked = freeSpaceBytes(path.c_str(), &freeBytes);
        if (!looked.ok()) {
            emitUnusableDirectory(extractDir, looked.number);
            return false;
        }
        uint64_t wanted = saturatingAdd(needed[root], kSpaceMargin);
        if (wanted > freeBytes) {
            statusSink(statusTarget, kNoSpaceLine, printableText(shownPackage).c_str(),
                       static_cast<unsigned long long>(wanted),
                       static_cast<unsigned long long>(freeBytes));
            return false;
        }
    }
    return true;
}
