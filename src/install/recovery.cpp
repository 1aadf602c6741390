#include "install/recovery.h"

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "archive/staging.h"
#include "install/install_record.h"
#include "install/install_stop.h"
#include "install/placement.h"
#include "platform/console.h"
#include "platform/locations.h"
#include "protocol/line_text.h"

namespace {

FileKind kindOf(const std::string& path) {
    FileKind kind = FileKind::Missing;
    pathKind(path.c_str(), false, &kind);
    return kind;
}

bool isEmptyOrMissing(const std::string& directory) {
    std::vector<std::string> names;
    if (kindOf(directory) == FileKind::Missing) return true;
    return listDirectory(directory.c_str(), &names).ok() && names.empty();
}

// Keeps the first record that stays, for the caller's line and journal.
void keep(RecoveryOutcome* outcome, int number, const std::string& why,
          const std::string& models = std::string()) {
    if (outcome == nullptr || !outcome->settled) return;
    outcome->settled = false;
    outcome->number = number;
    outcome->why = why;
    outcome->models = models;
}

// True when `below` (components separated by '/') inside the directory
// `inside` is what the service makes there, without following any link:
// directories down to its last component, which is a regular file, or
// nothing from some component on.
bool isPlainFilePath(const std::string& inside, const std::string& below) {
    std::string path = inside;
    size_t start = 0;
    for (;;) {
        size_t slash = below.find('/', start);
        path += "/" +
                below.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        FileKind kind = kindOf(path);
        if (kind == FileKind::Missing) return true;
        if (slash == std::string::npos) return kind == FileKind::File;
        if (kind != FileKind::Directory) return false;
        start = slash + 1;
    }
}

// True when every root of the record that is there, its two directories and
// every staged copy and set-aside file are what the service makes: plain
// directories and regular files, never a link. Recovery moves, writes and
// deletes nothing through a record for which this is false.
bool isUndamaged(const std::string& base, const InstallRecord& record) {
    for (const std::string& root : record.roots) {
        FileKind kind = kindOf(base + root);
        if (kind == FileKind::Missing) continue;
        if (kind != FileKind::Directory) return false;
        for (const char* inside : {kNewFilesDirectory, kSetAsideDirectory}) {
            FileKind innerKind = kindOf(base + root + "/" + inside);
            if (innerKind != FileKind::Missing && innerKind != FileKind::Directory) return false;
        }
    }
    for (size_t index = 0; index < record.files.size(); ++index) {
        const std::string& root = record.roots[record.files[index].root];
        if (!isPlainFilePath(base + root,
                             std::string(kNewFilesDirectory) + "/" + record.files[index].path) ||
            !isPlainFilePath(base + root,
                             std::string(kSetAsideDirectory) + "/" + std::to_string(index))) {
            return false;
        }
    }
    return true;
}

bool recoverPlacement(const std::string& base, const InstallRecord& record, const char* shown,
                      RecoveryOutcome* outcome, const StepCheck& check) {
    if (canRollForward(base, record)) {
        FileResult failure;
        if (placeRecorded(base, record, &failure, check)) {
            syncPlacedDirectories(base, record);
            printLine("installation in %s finished after an interruption (%lu files)\n", shown,
                      static_cast<unsigned long>(record.files.size()));
            return removeRecordedRoots(base, record);
        }
    }
    FileResult failure;
    if (!rollBackRecorded(base, record, &failure)) {
        // The set-aside files may be the only copies of the old model: the
        // record and its directories stay for the next try.
        std::string models = languagesOf(record);
        std::string root = printableText(record.roots[0]);
        printLine(
            "installation in %s could not be undone; its staging directory %s stays, and the "
            "model of %s is incomplete until it is\n",
            shown, root.c_str(), printableText(models).c_str());
        keep(outcome, failure.number,
             "the installation of " + root + " could not be undone (error " +
                 std::to_string(failure.number) + ")",
             models);
        return false;
    }
    syncPlacedDirectories(base, record);
    printLine("installation in %s undone after an interruption: the previous model stands\n",
              shown);
    return removeRecordedRoots(base, record);
}

// The first further root of the record whose directory is not there: a
// root on a file system that is not mounted now may hold set-aside files
// that only a later try can put back. (A root that is gone from a
// directory that is there was removed after its placement ended.) Empty
// when every one is reachable.
std::string unreachableRoot(const std::string& base, const InstallRecord& record) {
    for (size_t root = 1; root < record.roots.size(); ++root) {
        const std::string& path = record.roots[root];
        std::string parent = base + path.substr(0, path.rfind('/'));
        FileKind kind = FileKind::Missing;
        if (!pathKind(parent.c_str(), true, &kind).ok() || kind != FileKind::Directory) {
            return path;
        }
    }
    return std::string();
}

bool recoverRoot(const std::string& base, const std::string& root, const char* shown,
                 RecoveryOutcome* outcome, const StepCheck& check) {
    InstallRecord record;
    std::string recordName = printableText(root) + "/" + kRecordName;
    if (readRecord(base, root, &record)) {
        std::string unreachable = unreachableRoot(base, record);
        if (!unreachable.empty()) {
            printLine(
                "installation in %s names a staging directory that cannot be reached now (%s); "
                "it is left for a later try\n",
                shown, printableText(unreachable).c_str());
            keep(outcome, ENOENT,
                 "installation record " + recordName + ": staging directory " +
                     printableText(unreachable) + " cannot be reached",
                 languagesOf(record));
            return false;
        }
        if (!isUndamaged(base, record)) {
            printLine(
                "installation record in %s/%s is damaged (a staging directory or a staged file "
                "is a link or not the service's); it stays, untouched\n",
                shown, recordName.c_str());
            keep(outcome, EINVAL,
                 "installation record " + recordName +
                     " is damaged: a staging directory or a staged file is not the service's",
                 languagesOf(record));
            return false;
        }
        if (record.phase == RecordPhase::Staging) return removeRecordedRoots(base, record);
        // A stop that comes meanwhile waits, as for any placement; one that
        // came before leaves the record for the next start.
        if (!beginPlacement()) {
            keep(outcome, EINTR, "the service is stopping");
            return false;
        }
        bool recovered = recoverPlacement(base, record, shown, outcome, check);
        endPlacement();
        return recovered;
    }
    if (hasRecordFile(base, root) && !isEmptyOrMissing(base + root + "/" + kSetAsideDirectory)) {
        printLine(
            "installation record in %s/%s cannot be read; it stays with the files it set "
            "aside\n",
            shown, printableText(root).c_str());
        keep(outcome, EINVAL,
             "installation record " + recordName + " cannot be read and files are set aside");
        return false;
    }
    if (!removeTree((base + root).c_str()).ok()) {
        keep(outcome, EIO, "staging directory " + printableText(root) + " cannot be removed");
        return false;
    }
    return true;
}

}  // namespace

std::string languagesOf(const InstallRecord& record) {
    std::set<std::string> languages;
    for (const RecordedFile& file : record.files) {
        size_t slash = file.path.find('/');
        if (slash != std::string::npos) languages.insert(file.path.substr(0, slash));
    }
    std::string text;
    for (const std::string& language : languages) {
        text += (text.empty() ? "" : ", ") + language;
    }
    return text.empty() ? std::string("the extraction directory") : text;
}

bool recoverInstallations(const char* directory, const char* shown, RecoveryOutcome* outcome,
                          const StepCheck& check) {
    std::vector<std::string> names;
    FileResult listed = listDirectory(directory, &names);
    if (!listed.ok()) {
        keep(outcome, listed.number, "the extraction directory cannot be read");
        return false;
    }
    std::string base =
        std::string(directory) == "." ? std::string() : std::string(directory) + kPathSeparator;
    std::string shownText = printableText(shown);
    bool recovered = true;
    for (const std::string& name : names) {
        if (!isStagingName(name)) continue;
        // A link of such a name is not the service's: it is left alone.
        if (kindOf(base + name) != FileKind::Directory) continue;
        recovered = recoverRoot(base, name, shownText.c_str(), outcome, check) && recovered;
    }
    return recovered;
}
