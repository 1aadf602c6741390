#include "install/install.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/staging.h"
#include "digest/sha1.h"
#include "install/extract.h"
#include "install/install_directories.h"
#include "install/install_stop.h"
#include "platform/directory_lock.h"
#include "platform/durable_files.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "platform/socket.h"
#include "protocol/line_text.h"
#include "protocol/numbered_lines.h"
#include "protocol/protocol.h"
#include "protocol/status_stream.h"
#include "transfer/download.h"

namespace {

// Tries with fresh random names before a move's copy is given up on.
constexpr int kMoveCopyAttempts = 16;
constexpr size_t kMoveChunk = 64 * 1024;

bool failMove(const char* format, const FileResult& result, const char* source,
              const std::string& destination) {
    statusSink(statusTarget, format, result.number, printableText(source).c_str(),
               printableText(destination).c_str());
    return false;
}

// extractDir, the separator and the installed name. The separator is
// always inserted, also after a trailing one: "a//b" names the same file as
// "a/b".
std::string moveDestination(const char* installedName, const char* extractDir) {
    return std::string(extractDir) + kPathSeparator + installedName;
}

// Copies `source` into the extraction directory under a name of the form the
// sweep at start knows, puts the copy on the disk and renames it over the
// destination in one step: a kill leaves the old file or the whole new one,
// and at worst a copy that the next start removes. A stop of the service
// ends the copy early.
FileResult copyIntoPlace(const char* source, const std::string& destination,
                         const char* extractDir) {
    FileOwner from(openFile(source, "rb"));
    if (from == nullptr) return lastStdioResult();
    std::string copy;
    FileOwner to;
    for (int attempt = 0; attempt < kMoveCopyAttempts && to == nullptr; ++attempt) {
        copy = std::string(extractDir) + kPathSeparator + freshMoveName();
        to.reset(openFile(copy.c_str(), "wbx"));
    }
    if (to == nullptr) return lastStdioResult();

    FileResult result;
    std::vector<char> chunk(kMoveChunk);
    for (;;) {
        if (installStopRequested()) {
            result = FileResult{FileError::Other, EINTR};
            break;
        }
        size_t got = fread(chunk.data(), 1, chunk.size(), from.get());
        if (got > 0 && fwrite(chunk.data(), 1, got, to.get()) != got) {
            result = lastStdioResult();
            break;
        }
        if (got < chunk.size()) {
            if (ferror(from.get())) result = lastStdioResult();
            break;
        }
    }
    if (result.ok()) result = flushToDisk(to.get());
    if (fclose(to.release()) != 0 && result.ok()) result = lastStdioResult();
    if (result.ok()) result = renameReplacing(copy.c_str(), destination.c_str());
    if (!result.ok()) {
        removeFile(copy.c_str());
        return result;
    }
    // The copy stands whole under its name: the move has happened.
    from.reset();
    removeFile(source);
    return result;
}

// One attempt: a rename, or a copy where the rename would cross file systems.
FileResult moveOnce(const char* source, const std::string& destination, const char* extractDir) {
    FileResult result = renameReplacing(source, destination.c_str());
    if (result.error == FileError::CrossDevice) {
        result = copyIntoPlace(source, destination, extractDir);
    }
    return result;
}

// True when a file can be made at `path`: its name fits the file system
// and nothing that a file cannot replace (a directory) holds it. Asked
// before the transfer, so that a name that can never be installed costs no
// byte of it.
bool canCreateAt(const std::string& path) {
    FileKind kind = FileKind::Missing;
    return pathKind(path.c_str(), true, &kind).ok() && kind != FileKind::Directory;
}

std::string triesText(int tries) {
    return std::to_string(tries) + (tries == 1 ? " try" : " tries");
}

// The installation's directories, taken before anything is fetched: a
// directory that another instance holds, or one whose kept record cannot
// be settled, costs no byte of the transfer. False after the line that
// refuses the installation. An extraction directory that cannot be opened
// yet is taken when the package is placed, which reports it then.
bool takeDirectories(const char* downloadDir, const char* extractDir, const std::string& localName,
                     const LockedDirectory** download, std::string* journal) {
    ExtractionClaim extraction = claimExtractionDirectory(extractDir);
    if (extraction.state == ExtractionState::HeldElsewhere ||
        extraction.state == ExtractionState::Unsettled) {
        statusSink(statusTarget, kUnusableDirectoryLine, printableText(extractDir).c_str(),
                   extraction.number);
        *journal = extraction.note;
        return false;
    }
    DirectoryClaim claim = claimDownloadDirectory(downloadDir);
    if (claim.state == ClaimState::HeldElsewhere) {
        // Another instance's transfers are in it: the sweep of a later
        // start of that one's would take this one's package, and this one's
        // the other's.
        statusSink(statusTarget, kUnusableDirectoryLine, printableText(extractDir).c_str(), EBUSY);
        *journal =
            "the download directory " + printableText(downloadDir) + " belongs to another instance";
        return false;
    }
    // Without the locked download directory nothing is fetched at all:
    // every path of the package is made from it (directoryPath).
    if (claim.state != ClaimState::Taken) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(localName).c_str());
        *journal = "download directory " + printableText(downloadDir) + ": " +
                   std::strerror(claim.opened.number);
        return false;
    }
    *download = claim.directory;
    return true;
}

// A name with a control byte would be echoed into the lines of this reply
// and could end one early; it is refused like any other name that cannot
// be a file here, before anything is fetched, and shown escaped.
bool refuseLocalName(const std::string& localName, const std::string& downloadBase) {
    if (hasControlByte(localName) ||
        (isAcceptableLocalName(localName) && !canCreateAt(downloadBase + localName))) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(localName).c_str());
        return true;
    }
    return false;
}

// The package's path made from the locked download directory.
std::string packagePath(const LockedDirectory& download, const FetchedPackage& package) {
    return directoryPath(download) + "/" + package.fileName;
}

// The transfer and the digest of the bytes as they were written: the
// package is not read again before it is used. False after the failing
// line, with no package left.
bool fetchVerified(const PackageRequest& request, const LockedDirectory& download,
                   FetchedPackage* package, std::string* journal) {
    DownloadLimits limits;
    limits.stopRequested = installStopRequested;
    limits.connections = request.downloadConnections;
    limits.expectedSha1 = request.sha1;
    bool fetched =
        fetchPackage(limits, directoryPath(download).c_str(), request.url, request.proxy, package);
    if (package->tries > 0) *journal = triesText(package->tries);
    if (!package->failure.empty()) {
        *journal = package->failure + (journal->empty() ? "" : "; " + *journal);
    }
    if (!fetched) return false;
    if (strcmp(package->sha1, request.sha1) != 0) {
        statusSink(statusTarget, kSha1MismatchLine, printableText(request.sha1).c_str(),
                   printableText(package->sha1).c_str());
        removeFile(packagePath(download, *package).c_str());
        return false;
    }
    return true;
}

// The package at `file` into the extraction directory, as its compression
// says.
bool placePackage(const FetchedPackage& package, const char* file, const char* compression,
                  const char* extractDir) {
    if (strcmp(compression, kZipCompression) == 0) {
        return extractArchive(file, extractDir, package.fileName.c_str());
    }
    if (strcmp(compression, kNoCompression) == 0) {
        return moveIntoPlace(file, package.localName.c_str(), extractDir);
    }
    statusSink(statusTarget, kUnknownCompressionLine, printableText(compression).c_str());
    return false;
}

// The whole installation. `*journal` receives what the journal adds to the
// client's last line: the tries of the transfer, or why it failed where the
// client's line does not say. With `kept`, a successful installation leaves
// the package under its temporary name and puts its full path there, for
// the caller to delete once the client has its answer; a failure always
// deletes it first.
bool installPackage(const PackageRequest& request, std::string* journal, std::string* kept) {
    if (kept != nullptr) kept->clear();
    std::string localName = localNameFromUrl(request.url);
    const LockedDirectory* download = nullptr;
    if (!takeDirectories(request.downloadDirectory, request.extractionDirectory, localName,
                         &download, journal)) {
        return false;
    }
    if (refuseLocalName(localName, directoryPath(*download) + "/")) return false;

    FetchedPackage package;
    if (!fetchVerified(request, *download, &package, journal)) return false;
    std::string file = packagePath(*download, package);
    bool ok = placePackage(package, file.c_str(), request.compression, request.extractionDirectory);
    // After a move the temporary name is usually gone; a copy across file
    // systems may have left its source behind. The installed file never
    // answers to the temporary name, so this never removes it. Freeing a
    // large package's blocks takes a noticeable part of the download, so
    // after a success the caller may take that off the reply's path: until
    // then the name is one that the sweep at start removes.
    if (ok && kept != nullptr) *kept = file;
    if (kept == nullptr || kept->empty()) removeFile(file.c_str());
    if (!ok) return false;
    statusSink(statusTarget, "%s%s", kCompleteLine, kLineEnd);
    return true;
}

}  // namespace

bool moveIntoPlace(const char* source, const char* installedName, const char* extractDir) {
    std::string shownDestination = moveDestination(installedName, extractDir);
    // The lines name the file as the client knows it, by its installed name,
    // not by the temporary name it has until the move.
    const char* shown = installedName;
    // An empty setting names no directory, as for the extraction; the path
    // built from it would put the file into the root directory.
    if (extractDir[0] == '\0') {
        return failMove(kFirstRenameFailedLine, notFoundResult(), shown, shownDestination);
    }
    ExtractionClaim claim = claimExtractionDirectory(extractDir);
    if (claim.state == ExtractionState::HeldElsewhere ||
        claim.state == ExtractionState::Unsettled) {
        statusSink(statusTarget, kUnusableDirectoryLine, printableText(extractDir).c_str(),
                   claim.number);
        if (statusTarget != nullptr) statusTarget->journalNote = claim.note;
        return false;
    }
    // The move goes by the path made from the locked directory (a directory
    // that cannot be opened fails the rename, which names the reason); each
    // try first checks that the configured path still names it.
    bool ready = claim.state == ExtractionState::Ready;
    std::string into = ready ? directoryPath(*claim.directory) : std::string(extractDir);
    std::string destination = moveDestination(installedName, into.c_str());
    auto moved = [&]() {
        if (ready && !stillNamedBy(extractDir, claim.directory)) return notFoundResult();
        return moveOnce(source, destination, into.c_str());
    };

    FileResult result = moved();
    if (!result.ok() && result.error != FileError::Exists) {
        return failMove(kFirstRenameFailedLine, result, shown, shownDestination);
    }
    if (!result.ok()) {
        // Something that a rename does not replace stands in the way: make
        // room, then try once more.
        removeFile(destination.c_str());
        result = moved();
        if (!result.ok()) {
            return failMove(kSecondRenameFailedLine, result, shown, shownDestination);
        }
    }
    // The new name on the disk before COMPLETE is sent.
    syncDirectory(into.c_str());
    return true;
}

bool installRequestedPackage(const PackageRequest& request, StatusStream& stream,
                             std::string* keptPackage) {
    statusSink = emitStatus;
    statusTarget = &stream;

    bool ok = installPackage(request, &stream.journalNote, keptPackage);

    if (ok && stream.used > stream.sent) {
        sendAll(stream.socket, stream.buffer.data() + stream.sent, stream.used - stream.sent, 0);
    }
    // The stream ends with this call; nothing may reach it afterwards.
    statusTarget = nullptr;
    return ok;
}

void removeKeptPackage(const std::string& path) {
    // A stop leaves it: the process is about to end, and the sweep at the
    // next start removes the name.
    if (path.empty() || installStopRequested()) return;
    removeFile(path.c_str());
}
