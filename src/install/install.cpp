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

// The C runtime's last error as a result, for the copy's stdio calls.
FileResult resultOfErrno() {
    int number = errno != 0 ? errno : EIO;
    return FileResult{number == ENOENT ? FileError::NotFound : FileError::Other, number};
}

// Copies `source` into the extraction directory under a name of the form the
// sweep at start knows, puts the copy on the disk and renames it over the
// destination in one step: a kill leaves the old file or the whole new one,
// and at worst a copy that the next start removes. A stop of the service
// ends the copy early.
FileResult copyIntoPlace(const char* source, const std::string& destination,
                         const char* extractDir) {
    FileOwner from(openFile(source, "rb"));
    if (from == nullptr) return resultOfErrno();
    std::string copy;
    FileOwner to;
    for (int attempt = 0; attempt < kMoveCopyAttempts && to == nullptr; ++attempt) {
        copy = std::string(extractDir) + kPathSeparator + freshMoveName();
        to.reset(openFile(copy.c_str(), "wbx"));
    }
    if (to == nullptr) return resultOfErrno();

    FileResult result;
    std::vector<char> chunk(kMoveChunk);
    for (;;) {
        if (installStopRequested()) {
            result = FileResult{FileError::Other, EINTR};
            break;
        }
        size_t got = fread(chunk.data(), 1, chunk.size(), from.get());
        if (got > 0 && fwrite(chunk.data(), 1, got, to.get()) != got) {
            result = resultOfErrno();
            break;
        }
        if (got < chunk.size()) {
            if (ferror(from.get())) result = resultOfErrno();
            break;
        }
    }
    if (result.ok()) result = flushToDisk(to.get());
    if (fclose(to.release()) != 0 && result.ok()) result = resultOfErrno();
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

// True when a file of `name` can be made in the working directory: the name
// fits the file system and nothing that a file cannot replace (a directory)
// holds it. Asked before the transfer, so that a name that can never be
// installed costs no byte of it.
bool canCreateHere(const std::string& name) {
    FileKind kind = FileKind::Missing;
    return pathKind(name.c_str(), true, &kind).ok() && kind != FileKind::Directory;
}

std::string triesText(int tries) {
    return std::to_string(tries) + (tries == 1 ? " try" : " tries");
}

// The package's full path while the working directory is the download
// directory; empty when that directory cannot be named.
std::string pathHere(const std::string& name) {
    std::string here;
    if (!currentDirectory(&here)) return std::string();
    return here + kPathSeparator + name;
}

// The whole installation. `*journal` receives what the journal adds to the
// client's last line: the tries of the transfer, or why it failed where the
// client's line does not say. With `kept`, a successful installation leaves
// the package under its temporary name and puts its full path there, for
// the caller to delete once the client has its answer; a failure always
// deletes it first.
bool installPackage(const char* url, const char* compression, const char* sha1, const char* proxy,
                    const char* downloadDir, const char* extractDir, int connections,
                    std::string* journal, std::string* kept) {
    if (kept != nullptr) kept->clear();
    // The package is fetched by a name relative to the working directory.
    // Without the download directory as that directory it would land
    // wherever the service happens to be, so nothing is fetched at all.
    std::string localName = localNameFromUrl(url);
    FileResult entered = changeDirectory(downloadDir);
    if (!entered.ok()) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(localName).c_str());
        *journal = "download directory " + printableText(downloadDir) + ": " +
                   std::strerror(entered.number);
        return false;
    }
    // A name with a control byte would be echoed into the lines of this
    // reply and could end one early; it is refused like any other name that
    // cannot be a file here, before anything is fetched, and shown escaped.
    if (hasControlByte(localName) ||
        (isAcceptableLocalName(localName) && !canCreateHere(localName))) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(localName).c_str());
        return false;
    }

    FetchedPackage package;
    DownloadLimits limits;
    limits.stopRequested = installStopRequested;
    limits.connections = connections;
    limits.expectedSha1 = sha1;
    bool fetched = fetchPackage(limits, downloadDir, url, proxy, &package);
    if (package.tries > 0) *journal = triesText(package.tries);
    if (!package.failure.empty())
        *journal = package.failure + (journal->empty() ? "" : "; " + *journal);
    if (!fetched) return false;
    const char* file = package.fileName.c_str();

    // The digest of the bytes as they were written: the package is not read
    // again before it is used.
    if (strcmp(package.sha1, sha1) != 0) {
        statusSink(statusTarget, kSha1MismatchLine, printableText(sha1).c_str(),
                   printableText(package.sha1).c_str());
        removeFile(file);
        return false;
    }

    bool ok;
    if (strcmp(compression, kZipCompression) == 0) {
        ok = extractArchive(file, extractDir);
    } else if (strcmp(compression, kNoCompression) == 0) {
        ok = moveIntoPlace(file, package.localName.c_str(), extractDir);
    } else {
        statusSink(statusTarget, kUnknownCompressionLine, printableText(compression).c_str());
        removeFile(file);
        return false;
    }
    // After a move the temporary name is usually gone; a copy across file
    // systems may have left its source behind. The installed file never
    // answers to the temporary name, so this never removes it. Freeing a
    // large package's blocks takes a noticeable part of the download, so
    // after a success the caller may take that off the reply's path: until
    // then the name is one that the sweep at start removes.
    if (ok && kept != nullptr) *kept = pathHere(package.fileName);
    if (kept == nullptr || kept->empty()) removeFile(file);
    if (!ok) return false;
    statusSink(statusTarget, "%s%s", kCompleteLine, kLineEnd);
    return true;
}

}  // namespace

bool moveIntoPlace(const char* source, const char* installedName, const char* extractDir) {
    std::string destination = moveDestination(installedName, extractDir);
    // The lines name the file as the client knows it, by its installed name,
    // not by the temporary name it has until the move.
    const char* shown = installedName;
    // An empty setting names no directory, as for the extraction; the path
    // built from it would put the file into the root directory.
    if (extractDir[0] == '\0') {
        return failMove(kFirstRenameFailedLine, notFoundResult(), shown, destination);
    }

    FileResult result = moveOnce(source, destination, extractDir);
    if (!result.ok() && result.error != FileError::Exists) {
        return failMove(kFirstRenameFailedLine, result, shown, destination);
    }
    if (!result.ok()) {
        // Something that a rename does not replace stands in the way: make
        // room, then try once more.
        removeFile(destination.c_str());
        result = moveOnce(source, destination, extractDir);
        if (!result.ok()) return failMove(kSecondRenameFailedLine, result, shown, destination);
    }
    // The new name on the disk before COMPLETE is sent.
    syncDirectory(extractDir);
    return true;
}

bool installRequestedPackage(const PackageRequest& request, StatusStream& stream,
                             std::string* keptPackage) {
    statusSink = emitStatus;
    statusTarget = &stream;

    bool ok = false;
    if (installDirectoriesHeldElsewhere()) {
        // Another instance sweeps, recovers and installs in these directories.
        statusSink(statusTarget, kUnusableDirectoryLine,
                   printableText(request.extractionDirectory).c_str(), EBUSY);
        stream.journalNote = "the extraction directory belongs to another instance";
    } else {
        ok = installPackage(request.url, request.compression, request.sha1, request.proxy,
                            request.downloadDirectory, request.extractionDirectory,
                            request.downloadConnections, &stream.journalNote, keptPackage);
    }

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
