#include "install/placement.h"

#include <set>

#include "digest/sha1.h"
#include "platform/durable_files.h"

namespace {

FileKind kindOf(const std::string& path) {
    FileKind kind = FileKind::Missing;
    pathKind(path.c_str(), false, &kind);
    return kind;
}

bool exists(const std::string& path) {
    return kindOf(path) != FileKind::Missing;
}

bool isWhole(const std::string& path, const RecordedFile& file) {
    return kindOf(path) == FileKind::File && file.sha1 == sha1OfFile(path.c_str());
}

// "a/b/c" gives "a/b"; "c" gives the empty string, which directoryPath turns into the extraction
// directory.
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The directory `relative` (empty for the extraction directory itself).
std::string directoryPath(const std::string& base, const std::string& relative) {
    // The parts are joined as they are, so a base that is not empty has to end in a separator.
    if (!relative.empty()) return base + relative;
    return base.empty() ? std::string(".") : base;
}

}  // namespace

bool placeRecorded(const std::string& base, const InstallRecord& record, FileResult* failure) {
    for (const RecordedDirectory& directory : record.directories) {
        std::string path = base + directory.path;
        FileKind kind = FileKind::Missing;
        if (pathKind(path.c_str(), true, &kind).ok() && kind == FileKind::Directory) continue;
        FileResult made = makeOpenDirectory(path.c_str());
        // Only a directory that a file needs counts: one named by a
        // directory entry alone is passed over when it cannot be made.
        if (!made.ok() && directory.required) {
            *failure = made;
            return false;
        }
    }
    for (size_t index = 0; index < record.files.size(); ++index) {
        const RecordedFile& file = record.files[index];
        std::string staged = base + stagedPathOf(record, index);
        if (!exists(staged)) continue;
        std::string destination = base + file.path;
        std::string aside = base + asidePathOf(record, index);
        // If a kill fell between the two renames, the old file is already aside and must not be
        // overwritten: only the second rename is then left to do.
        if (file.hadOld && !exists(aside) && exists(destination)) {
            FileResult step = renameReplacing(destination.c_str(), aside.c_str());
            if (!step.ok()) {
                *failure = step;
                return false;
            }
        }
        FileResult step = renameReplacing(staged.c_str(), destination.c_str());
        if (!step.ok()) {
            *failure = step;
            return false;
        }
    }
    return true;
}

bool rollBackRecorded(const std::string& base, const InstallRecord& record) {
    // Each call below stands left of the &&, so it runs even after an earlier step failed.
    bool whole = true;
    for (size_t index = record.files.size(); index-- > 0;) {
        const RecordedFile& file = record.files[index];
        std::string destination = base + file.path;
        std::string aside = base + asidePathOf(record, index);
        if (exists(aside)) {
            // Replaces the new file, if it is there, in the same step.
            whole = renameReplacing(aside.c_str(), destination.c_str()).ok() && whole;
        } else if (!file.hadOld && !exists(base + stagedPathOf(record, index)) &&
                   exists(destination)) {
            // Nothing stood here before and the staged copy is gone, so this is the file the
            // placement moved in.
            whole = removeFile(destination.c_str()).ok() && whole;
        }
    }
    for (auto directory = record.directories.rbegin(); directory != record.directories.rend();
         ++directory) {
        // One that still holds something held it before, or holds a file of
        // the user's: it stays.
        removeDirectory((base + directory->path).c_str());
    }
    return whole;
}

bool canRollForward(const std::string& base, const InstallRecord& record) {
    for (size_t index = 0; index < record.files.size(); ++index) {
        const RecordedFile& file = record.files[index];
        std::string staged = base + stagedPathOf(record, index);
        // While a staged copy exists it alone is judged, since the destination may still hold the
        // old file.
        if (!isWhole(exists(staged) ? staged : base + file.path, file)) return false;
    }
    return true;
}

void syncPlacedDirectories(const std::string& base, const InstallRecord& record) {
    // A set, so a directory shared by many files is flushed once.
    std::set<std::string> changed;
    for (const RecordedFile& file : record.files) changed.insert(parentOf(file.path));
    for (const RecordedDirectory& directory : record.directories) {
        // A new directory's own entry lies in its parent, so both are flushed.
        changed.insert(parentOf(directory.path));
        changed.insert(directory.path);
    }
    for (const std::string& directory : changed) {
        syncDirectory(directoryPath(base, directory).c_str());
    }
}

bool removeRecordedRoots(const std::string& base, const InstallRecord& record) {
    bool removed = true;
    // Stops short of index 0: of three roots, 2 and then 1 go here.
    for (size_t root = record.roots.size(); root-- > 1;) {
        removed = removeTree((base + record.roots[root]).c_str()).ok() && removed;
    }
    // A further root that stays would be found by nobody without the record.
    if (!removed) return false;
    // Gone before the tree is taken apart, so that no record outlives the set-aside files it would
    // be rolled back from.
    if (!removeRecord(base, record.roots[0]).ok()) return false;
    return removeTree((base + record.roots[0]).c_str()).ok();
}
