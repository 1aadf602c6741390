#pragma once
// Fetching a package into the current working directory.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "transfer/url_text.h"

// True for a name of the exact form of a package being fetched: a name of
// the transfer's own, which the sweep at start may remove.
bool isTransferName(std::string_view name);

// What one transfer may take before it is given up, and how a cut one is
// taken up again. Nothing outside may hold the service: a package server
// that stops sending would hold the download's client and every one after it.
struct DownloadLimits {
    // Connecting to the server (or the proxy), name lookup included.
    long connectTimeoutMs = 30000;
    // A transfer slower than this many bytes per second for `lowSpeedSeconds`
    // on end is cut off; a slow server that still sends is not.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 60;
    // Redirects followed, to http and https only (from https to https only).
    long maxRedirects = 10;
    // A connection cut after bytes arrived is asked for the rest up to
    // `maxTries` - 1 more times, after pauses of `firstRetryPauseMs`, then
    // twice and four times that.
    int maxTries = 4;
    long firstRetryPauseMs = 1000;
    // Asked at least once a second: true ends the transfer at once, and the
    // pause before a further try. The service's stop; null for none.
    bool (*stopRequested)() = nullptr;
};

// One fetched package. The file keeps its temporary name in the working
// directory from the transfer until the installation deletes it or moves it
// into the model: a package is never left under its own name.
struct FetchedPackage {
    std::string localName;  // the url's local name, for the lines and a plain move
    std::string fileName;   // the temporary name holding the package, while it exists
    char sha1[41] = {};     // the digest of the bytes written, 40 lower-case hex digits
    int tries = 0;          // transfers started, the first included
    // For the journal only, never for the client: why the transfer failed
    // ("HTTP 404", "HTTP 407 from the proxy", libcurl's text for its result).
    std::string failure;
};

// Fetches `url` into a new file of a temporary name in the working
// directory, hashing the bytes as they are written; the file is flushed and
// synced before this returns true. `proxy` may be null. On false the line
// of the failure has been sent to the client and nothing of the transfer is
// left: ERROR 2.6 for a handle that could not be made or an option that
// libcurl refused (nothing fetched then), ERROR 1.0 when the local name is
// refused or the file cannot be created, ERROR 2.7 with libcurl's result
// for a failed transfer (the last try's, after a cut one was taken up).
// `limits.stopRequested` aborts the transfer within a second and ends the
// pauses between tries.
bool fetchPackage(const DownloadLimits& limits, const char* url, const char* proxy,
                  FetchedPackage* out);

// fetchPackage with the shipped limits, then the file renamed to its local
// name. 1 when the file was transferred completely, 0 otherwise (the reason
// has been sent to the client). `nameOut`, when given, receives the local
// name zero-padded, also after a failed transfer.
int downloadPackage(const char* url, const char* proxy, char* nameOut, int nameCapacity);
// The same with other limits, for tests that cannot wait a minute.
int downloadPackageWith(const DownloadLimits& limits, const char* url, const char* proxy,
                        char* nameOut, int nameCapacity);
