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

// extractDir, the separator and the base name of `source`. The separator is
// always inserted, also after a trailing one: "a//b" names the same file as
// "a/b".
std::string moveDestination(const char* source, const char* extractDir) {
    const char* slash = strrchr(source, kPathSeparator);
    const char* base = slash != nullptr ? slash + 1 : source;
    return std::string(extractDir) + kPathSeparator + base;
}

}  // namespace

bool moveIntoPlace(const char* source, const char* extractDir) {
    std::string destination = moveDestination(source, extractDir);
    // An empty setting names no directory, as for the extraction; the path
    // built from it would put the file into the root directory.
    if (extractDir[0] == '\0') {
        return failMove(kFirstRenameFailed, notFoundResult(), source, destination);
    }

    // moveFile replaces an existing file and copies across file systems.
    FileResult result = moveFile(source, destination.c_str());
    if (result.ok()) return true;
    if (result.error != FileError::Exists) {
        return failMove(kFirstRenameFailed, result, source, destination);
    }
    // A platform whose rename does not replace: make room, then try once more.
    removeFileUtf8(destination.c_str());
    result = moveFile(source, destination.c_str());
    if (result.ok()) return true;
    return failMove(kSecondRenameFailed, result, source, destination);
}

bool installPackage(const char* url, const char* compression, const char* sha1, const char* proxy,
                    const char* downloadDir, const char* extractDir) {
    // The package is fetched by a name relative to the working directory.
    // Without the download directory as that directory it would land
    // wherever the service happens to be, so nothing is fetched at all.
    std::string localName = localNameFromUrl(url);
    if (!changeDirectory(downloadDir).ok()) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(localName).c_str());
        return false;
    }
    // A name with a control byte would be echoed into the lines of this
    // reply and could end one early; it is refused like any other name that
    // cannot be a file here, before anything is fetched, and shown escaped.
    if (hasControlByte(localName)) {
        statusSink(statusTarget, kCouldNotOpenLine, printableText(localName).c_str());
        return false;
    }

    char name[kLocalNameCapacity] = {};
    if (downloadPackage(url, proxy, name, static_cast<int>(kLocalNameCapacity)) == 0) return false;

    const char* digest = sha1OfFile(name);
    if (strcmp(digest, sha1) != 0) {
        statusSink(statusTarget, "ERROR 0.0: SHA-1 hashes don't match (expected %s; got %s)\r\n",
                   printableText(sha1).c_str(), printableText(digest).c_str());
        removeFileUtf8(name);
        return false;
    }

    bool ok;
    bool moved = false;
    if (strcmp(compression, "zip") == 0) {
        ok = extractArchive(name, extractDir);
    } else if (strcmp(compression, "none") == 0) {
        ok = moved = moveIntoPlace(name, extractDir);
    } else {
        statusSink(statusTarget, "ERROR 0.1: Unrecognized compression type %s\r\n",
                   printableText(compression).c_str());
        removeFileUtf8(name);
        return false;
    }

    // After a successful move there is usually nothing left here to delete;
    // a copy across file systems may have left its source behind. When the
    // extraction directory is the download directory, though, the moved
    // file still answers to its name here, and it is the installed copy.
    bool installedHere = false;
    if (moved) {
        isSameFile(name, moveDestination(name, extractDir).c_str(), &installedHere);
    }
    if (!installedHere) removeFileUtf8(name);
    if (!ok) return false;
    statusSink(statusTarget, "%s%s", kCompleteLine, kLineEnd);
    return true;
}

bool installRequestedPackage(const PackageRequest& request, StatusStream& stream) {
    statusSink = emitStatus;
    statusTarget = &stream;

    bool ok = installPackage(request.url, request.compression, request.sha1, request.proxy,
                             request.downloadDirectory, request.extractionDirectory);

    if (ok && stream.used > stream.sent) {
        sendAll(stream.socket, stream.buffer.data() + stream.sent, stream.used - stream.sent, 0);
    }
    // The stream ends with this call; nothing may reach it afterwards.
    statusTarget = nullptr;
    return ok;
}
