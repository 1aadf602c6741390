#pragma once
// Verification and installation of one package.

#include <string>

#include "protocol/status_stream.h"
#include "transfer/download.h"

// One download as the client asked for it. `proxy` may be null; an empty
// proxy is still a proxy.
struct PackageRequest {
    const char* url;
    const char* compression;
    const char* sha1;
    const char* proxy;
    const char* downloadDirectory;
    const char* extractionDirectory;
    // Connections the package may be fetched over at once ([Downloader]
    // downloadConnections); the transfer holds it to 1..16.
    int downloadConnections = kDefaultDownloadConnections;
};

// Runs the whole download and installation with every status line going to
// `stream`, and what the journal adds to its last line in
// `stream.journalNote`. After a success whatever the socket has not yet taken goes out
// at the end; after a failure the unsent bytes go with the connection.
// The package is deleted before the call returns, unless `keptPackage` is
// given: then a success leaves it under its temporary name (a name the
// sweep at start removes) and puts a path to it made from the locked
// download directory into *keptPackage (valid in this process until the
// next installation), so
// that the caller can answer the client first and delete it afterwards
// with removeKeptPackage. A failure always deletes it before its line.
bool installRequestedPackage(const PackageRequest& request, StatusStream& stream,
                             std::string* keptPackage = nullptr);

// Deletes a package that installRequestedPackage kept; nothing for an empty
// path. After a stop was asked it is left to the sweep at the next start.
void removeKeptPackage(const std::string& path);

// Moves `source` (a relative path is taken from the working directory) to
// installedName in the extraction directory as the service locked it, replacing what stands there
// in one step; across file systems through a copy beside the destination, under a name the start's
// sweep knows. The error lines name the file by installedName.
bool moveIntoPlace(const char* source, const char* installedName, const char* extractDir);
