#include "install/install.h"

#include <cstring>
#include <string>

#include "install/download.h"
#include "install/extract.h"
#include "install/line_text.h"
#include "install/sha1.h"
#include "install/status_lines.h"
#include "install/status_stream.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "platform/socket.h"
#include "protocol/protocol.h"

namespace {

constexpr const char* kFirstRenameFailed =
    "ERROR 1.5: rename failed with unexpected error code %d when trying to move %s to %s\r\n";
constexpr const char* kSecondRenameFailed =
    "ERROR 1.4: rename failed with unexpected error code %d when trying to move %s to %s\r\n";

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

// The whole installation. `*journal` receives what the journal adds to the
// client's last line: the tries of the transfer, or why it failed where the
// client's line does not say.
bool runInstallation(const char* url, const char* compression, const char* sha1, const char* proxy,
                     const char* downloadDir, const char* extractDir, std::string* journal) {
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
    bool fetched = fetchPackage(DownloadLimits{}, url, proxy, &package);
    if (package.tries > 0) *journal = triesText(package.tries);
    if (!package.failure.empty()) *journal = package.failure + "; " + *journal;
    if (!fetched) return false;
    const char* file = package.fileName.c_str();

    // The digest of the bytes as they were written: the package is not read
    // again before it is used.
    if (strcmp(package.sha1, sha1) != 0) {
        statusSink(statusTarget, "ERROR 0.0: SHA-1 hashes don't match (expected %s; got %s)\r\n",
                   printableText(sha1).c_str(), printableText(package.sha1).c_str());
        removeFileUtf8(file);
        return false;
    }

    bool ok;
    if (strcmp(compression, "zip") == 0) {
        ok = extractArchive(file, extractDir);
    } else if (strcmp(compression, "none") == 0) {
        ok = moveIntoPlace(file, package.localName.c_str(), extractDir);
    } else {
        statusSink(statusTarget, "ERROR 0.1: Unrecognized compression type %s\r\n",
                   printableText(compression).c_str());
        removeFileUtf8(file);
        return false;
    }
    // After a move the temporary name is usually gone; a copy across file
    // systems may have left its source behind. The installed file never
    // answers to the temporary name, so this never removes it.
    removeFileUtf8(file);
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
        return failMove(kFirstRenameFailed, notFoundResult(), shown, destination);
    }

    // moveFile replaces an existing file and copies across file systems.
    FileResult result = moveFile(source, destination.c_str());
    if (result.ok()) return true;
    if (result.error != FileError::Exists) {
        return failMove(kFirstRenameFailed, result, shown, destination);
    }
    // A platform whose rename does not replace: make room, then try once more.
    removeFileUtf8(destination.c_str());
    result = moveFile(source, destination.c_str());
    if (result.ok()) return true;
    return failMove(kSecondRenameFailed, result, shown, destination);
}

bool installPackage(const char* url, const char* compression, const char* sha1, const char* proxy,
                    const char* downloadDir, const char* extractDir) {
    std::string journal;
    return runInstallation(url, compression, sha1, proxy, downloadDir, extractDir, &journal);
}

bool installRequestedPackage(const PackageRequest& request, StatusStream& stream) {
    statusSink = emitStatus;
    statusTarget = &stream;

    bool ok = runInstallation(request.url, request.compression, request.sha1, request.proxy,
                              request.downloadDirectory, request.extractionDirectory,
                              &stream.journalNote);

    if (ok && stream.used > stream.sent) {
        sendAll(stream.socket, stream.buffer.data() + stream.sent, stream.used - stream.sent, 0);
    }
    // The stream ends with this call; nothing may reach it afterwards.
    statusTarget = nullptr;
    return ok;
}
