#include "install/staging.h"

#include <map>
#include <random>
#include <set>

#include "install/leftovers.h"

namespace {

constexpr std::string_view kStagingPrefix = ".vornick-staging-";
// Tries with fresh random names before a staging directory is given up on;
// a clash needs a leftover of the same eight random digits.
constexpr int kStagingAttempts = 16;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string randomSuffix() {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device source;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix.push_back(kDigits[digit(source)]);
    return suffix;
}

// Adds every parent of `path` ("a" and "a/b" for "a/b/c") to `directories`;
// `required` marks those a file needs.
void addParents(const std::string& path, bool required, std::map<std::string, bool>* directories) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // A parent seen for the first time is inserted as false. The OR below then lets the mark
        // only rise: once a file needs "a", a later directory entry "a/x" leaves it true.
        bool& needed = (*directories)[path.substr(0, slash)];
        needed = needed || required;
    }
}

// A failed lookup gives false here and in isMissing alike, so a path for which both are false is
// either something other than a directory or could not be examined.
bool isDirectory(const std::string& path) {
    FileKind kind = FileKind::Missing;
    return pathKind(path.c_str(), true, &kind).ok() && kind == FileKind::Directory;
}

bool isMissing(const std::string& path) {
    FileKind kind = FileKind::Missing;
    return pathKind(path.c_str(), false, &kind).ok() && kind == FileKind::Missing;
}

// What a placement has changed so far, for taking it back.
struct PlacementLog {
    std::vector<std::string> madeDirectories;  // parents before children
    struct PlacedFile {
        const std::string* path;
        std::string aside;  // empty when nothing stood at the path before
    };
    std::vector<PlacedFile> placedFiles;
};

// Puts the old model back, newest change first. Each step is tried whatever
// the one before gave: a rename back replaces the new file in one step.
void undoPlacement(const PlacementLog& log) {
    for (auto file = log.placedFiles.rbegin(); file != log.placedFiles.rend(); ++file) {
        if (!file->aside.empty()) {
            renameReplacing(file->aside.c_str(), file->path->c_str());
        } else {
            removeFileUtf8(file->path->c_str());
        }
    }
    for (auto made = log.madeDirectories.rbegin(); made != log.madeDirectories.rend(); ++made) {
        removeDirectory(made->c_str());
    }
}

}  // namespace

bool isStagingName(std::string_view component) {
    // Compared without regard to letter case, for file systems that do not
    // tell letter cases apart.
    if (component.size() < kStagingPrefix.size()) return false;
    for (size_t i = 0; i < kStagingPrefix.size(); ++i) {
        if (lowerAscii(component[i]) != kStagingPrefix[i]) return false;
    }
    return true;
}

FileResult createStagingArea(StagingArea* area) {
    FileResult made;
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        area->root = std::string(kStagingPrefix) + randomSuffix();
        made = makeDirectoryUtf8(area->root.c_str());
        if (made.error != FileError::Exists) break;
    }
    if (!made.ok()) return made;
    area->files = area->root + "/n";
    area->aside = area->root + "/o";
    made = makeDirectoryUtf8(area->files.c_str());
    if (made.ok()) made = makeDirectoryUtf8(area->aside.c_str());
    if (!made.ok()) removeStagingArea(*area);
    return made;
}

void removeStagingArea(const StagingArea& area) {
    if (!area.root.empty()) removeTree(area.root.c_str());
}

FILE* createStagedFile(const StagingArea& area, const std::string& path) {
    std::string staged = area.files + "/" + path;
    FILE* file = openFileUtf8(staged.c_str(), "wb");
    if (file != nullptr) return file;
    // Parents before children; a failure shows in the second creation. A
    // directory that exists already, made by another thread too, is no
    // failure.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        makeDirectoryUtf8((area.files + "/" + path.substr(0, slash)).c_str());
    }
    return openFileUtf8(staged.c_str(), "wb");
}

FileResult removeStagedFile(const StagingArea& area, const std::string& path) {
    return removeFileUtf8((area.files + "/" + path).c_str());
}

int findBlockedFile(const StagedModel& model) {
    for (size_t index = 0; index < model.files.size(); ++index) {
        const std::string& path = model.files[index];
        bool blocked = false;
        for (size_t slash = path.find('/'); slash != std::string::npos && !blocked;
             slash = path.find('/', slash + 1)) {
            std::string parent = path.substr(0, slash);
            if (isDirectory(parent)) continue;
            // A missing parent is made, and so are those below it.
            if (isMissing(parent)) break;
            blocked = true;
        }
        // An ordinary file at this place does not block, since it can be replaced; a directory or
        // a failed lookup does.
        FileKind kind = FileKind::Missing;
        if (!blocked &&
            (!pathKind(path.c_str(), false, &kind).ok() || kind == FileKind::Directory)) {
            blocked = true;
        }
        if (blocked) return static_cast<int>(index);
    }
    return -1;
}

bool placeStagedModel(const StagingArea& area, const StagedModel& model, FileResult* failure) {
    // Sorted, a parent comes before its children.
    std::map<std::string, bool> directories;
    std::set<std::string> files(model.files.begin(), model.files.end());
    for (const std::string& path : model.files) addParents(path, true, &directories);
    for (const std::string& path : model.directories) {
        // A file of the same name wins, as it always did.
        if (files.count(path) != 0) continue;
        addParents(path, false, &directories);
        directories.emplace(path, false);
    }

    PlacementLog log;
    for (const auto& [path, required] : directories) {
        if (isDirectory(path)) continue;
        FileResult made = makeDirectoryUtf8(path.c_str());
        if (made.ok()) {
            log.madeDirectories.push_back(path);
        } else if (required && !isDirectory(path)) {
            // Only a directory that a file needs counts: one named by a
            // directory entry alone is passed over when it cannot be made.
            undoPlacement(log);
            *failure = made;
            return false;
        }
    }

    for (size_t index = 0; index < model.files.size(); ++index) {
        const std::string& path = model.files[index];
        PlacementLog::PlacedFile placed{&path, ""};
        FileKind kind = FileKind::Missing;
        FileResult step = pathKind(path.c_str(), false, &kind);
        if (step.ok() && kind != FileKind::Missing) {
            placed.aside = area.aside + "/" + std::to_string(index);
            step = renameReplacing(path.c_str(), placed.aside.c_str());
            if (step.ok()) {
                // Logged before the new file arrives: should that fail, the
                // old one still goes back.
                log.placedFiles.push_back(placed);
            }
        }
        if (step.ok()) {
            step = renameReplacing((area.files + "/" + path).c_str(), path.c_str());
            if (step.ok() && placed.aside.empty()) log.placedFiles.push_back(placed);
        }
        if (!step.ok()) {
            undoPlacement(log);
            *failure = step;
            return false;
        }
    }
    return true;
}

bool sweepStagingDirectories(const char* extractDir) {
    return removeLeftovers(extractDir, isStagingName, FileKind::Directory);
}
