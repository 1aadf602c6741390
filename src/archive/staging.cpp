#include "archive/staging.h"

#include <map>
#include <set>

#include "platform/durable_files.h"
#include "platform/own_names.h"

namespace {

constexpr std::string_view kStagingPrefix = ".vornick-staging-";
constexpr std::string_view kMovePrefix = ".vornick-move-";
// Tries with fresh random names before a staging directory is given up on;
// a clash needs a leftover of the same eight random digits.
constexpr int kStagingAttempts = 16;

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lowerAscii(c);
    return lower;
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// `relative` inside the extraction directory at `base`; "." is the
// directory itself.
std::string inside(const std::string& base, const std::string& relative) {
    if (relative != ".") return base + relative;
    return base.empty() ? std::string(".") : base;
}

// The deepest directory above `path` that exists now ("." when none
// does): the file system the file lands on, whatever is made below it.
std::string existingAncestor(const std::string& base, const std::string& path) {
    for (std::string parent = parentOf(path); !parent.empty(); parent = parentOf(parent)) {
        if (isDirectoryPath(base + parent)) return parent;
    }
    return ".";
}

std::string rootIn(const std::string& directory, const std::string& name) {
    return directory == "." ? name : directory + "/" + name;
}

FileResult makeRoot(const std::string& root) {
    FileResult made = makeDirectoryUtf8(root.c_str());
    if (made.ok()) made = makeDirectoryUtf8((root + "/" + kNewFilesDirectory).c_str());
    if (made.ok()) made = makeDirectoryUtf8((root + "/" + kSetAsideDirectory).c_str());
    return made;
}

}  // namespace

bool isStagingName(std::string_view name) {
    return hasServiceForm(name, kStagingPrefix);
}

bool isMoveName(std::string_view name) {
    return hasServiceForm(name, kMovePrefix);
}

bool isReservedName(std::string_view component) {
    std::string lower = lowered(component);
    return isStagingName(lower) || isMoveName(lower);
}

std::string freshMoveName() {
    return std::string(kMovePrefix) + randomPart();
}

FileResult planFileSystems(const StagedModel& model, const std::string& base,
                           FileSystemPlan* plan) {
    plan->directories = {"."};
    plan->ofFile.clear();
    uint64_t main = 0;
    FileResult looked = fileSystemOf(inside(base, ".").c_str(), &main);
    if (!looked.ok()) return looked;
    std::map<uint64_t, size_t> known = {{main, 0}};
    for (const std::string& path : model.files) {
        std::string directory = existingAncestor(base, path);
        uint64_t id = main;
        if (directory != ".") {
            looked = fileSystemOf((base + directory).c_str(), &id);
            if (!looked.ok()) return looked;
        }
        auto [found, added] = known.emplace(id, plan->directories.size());
        if (added) plan->directories.push_back(directory);
        plan->ofFile.push_back(found->second);
    }
    return FileResult{};
}

FileResult createStagingArea(const FileSystemPlan& plan, const std::string& base,
                             StagingArea* area) {
    FileResult made;
    std::string name;
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        name = std::string(kStagingPrefix) + randomPart();
        made = makeDirectoryUtf8((base + name).c_str());
        if (made.error != FileError::Exists) break;
    }
    if (!made.ok()) return made;
    made = makeDirectoryUtf8((base + name + "/" + kNewFilesDirectory).c_str());
    if (made.ok()) made = makeDirectoryUtf8((base + name + "/" + kSetAsideDirectory).c_str());
    // The root's own name must be on the disk before a record inside it.
    if (made.ok()) made = syncDirectory(inside(base, ".").c_str());
    if (!made.ok()) {
        removeTree((base + name).c_str());
        return made;
    }
    area->base = base;
    // The further roots share the main root's random part: no entry may
    // use such a name, so none is there already.
    area->roots.clear();
    for (const std::string& directory : plan.directories) {
        area->roots.push_back(rootIn(directory, name));
    }
    return FileResult{};
}

FileResult createFurtherRoots(const StagingArea& area) {
    for (size_t root = 1; root < area.roots.size(); ++root) {
        FileResult made = makeRoot(area.base + area.roots[root]);
        if (!made.ok()) return made;
    }
    return FileResult{};
}

FILE* createStagedFile(const StagingArea& area, size_t root, const std::string& path) {
    const std::string files = area.base + area.roots[root] + "/" + kNewFilesDirectory;
    std::string staged = files + "/" + path;
    FILE* file = openFile(staged.c_str(), "wb");
    if (file != nullptr) return file;
    // Parents before children; a failure shows in the second creation. A
    // directory that exists already, made by another thread too, is no
    // failure.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        makeDirectoryUtf8((files + "/" + path.substr(0, slash)).c_str());
    }
    return openFile(staged.c_str(), "wb");
}

FileResult removeStagedFile(const StagingArea& area, size_t root, const std::string& path) {
    return removeFile(
        (area.base + area.roots[root] + "/" + kNewFilesDirectory + "/" + path).c_str());
}

void syncStagedDirectories(const StagingArea& area, const StagedModel& model,
                           const FileSystemPlan& plan) {
    std::set<std::string> directories;
    for (size_t index = 0; index < model.files.size(); ++index) {
        std::string files = area.base + area.roots[plan.ofFile[index]] + "/" + kNewFilesDirectory;
        const std::string& path = model.files[index];
        directories.insert(files);
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            directories.insert(files + "/" + path.substr(0, slash));
        }
    }
    for (const std::string& root : area.roots) directories.insert(area.base + root);
    for (const std::string& directory : directories) syncDirectory(directory.c_str());
}

int findBlockedFile(const StagedModel& model, const std::string& base) {
    for (size_t index = 0; index < model.files.size(); ++index) {
        const std::string& path = model.files[index];
        bool blocked = false;
        for (size_t slash = path.find('/'); slash != std::string::npos && !blocked;
             slash = path.find('/', slash + 1)) {
            std::string parent = base + path.substr(0, slash);
            if (isDirectoryPath(parent)) continue;
            // A missing parent is made, and so are those below it.
            if (isMissingPath(parent)) break;
            blocked = true;
        }
        FileKind kind = FileKind::Missing;
        if (!blocked &&
            (!pathKind((base + path).c_str(), false, &kind).ok() || kind == FileKind::Directory)) {
            blocked = true;
        }
        if (blocked) return static_cast<int>(index);
    }
    return -1;
}
