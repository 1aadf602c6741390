#pragma once
// Verification and installation of one package.

#include "install/status_stream.h"

// One download as the client asked for it. `proxy` may be null; an empty
// proxy is still a proxy.
struct PackageRequest {
    const char* url;
    const char* compression;
    const char* sha1;
    const char* proxy;
    const char* downloadDirectory;
    const char* extractionDirectory;
};

// Runs the whole download and installation with every status line going to
// `stream`, and what the journal adds to its last line in
// `stream.journalNote`. After a success whatever the socket has not yet taken goes out
// at the end; after a failure the unsent bytes go with the connection.
bool installRequestedPackage(const PackageRequest& request, StatusStream& stream);

// `proxy` may be null. True when installed and "COMPLETE\r\n" was emitted.
bool installPackage(const char* url, const char* compression, const char* sha1, const char* proxy,
                    const char* downloadDir, const char* extractDir);

// Moves `source` (relative to the working directory) to
// extractDir/installedName, replacing what stands there in one step; across
// file systems through a copy beside the destination, under a name the
// start's sweep knows. The error lines name the file by installedName.
bool moveIntoPlace(const char* source, const char* installedName, const char* extractDir);
