#pragma once
// Fetching a package into a directory, over one connection or several.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "transfer/url_text.h"

// True for a name of the exact form of a package being fetched: a name of
// the transfer's own, which the sweep at start may remove.
bool isTransferName(std::string_view name);

// The connections a package is fetched over unless configured otherwise,
// and the most it is ever fetched over.
constexpr int kDefaultDownloadConnections = 4;
constexpr int kMaxDownloadConnections = 16;

// What one transfer may take before it is given up, how a cut one is
// taken up again, and over how many connections it may run. Nothing outside
// may hold the service: a package server that stops sending would hold the
// download's client and every one after it.
struct DownloadLimits {
    // Connecting to the server (or the proxy), name lookup included.
    long connectTimeoutMs = 30000;
    // A connection slower than this many bytes per second for
    // `lowSpeedSeconds` on end is cut off; a slow server that still sends
    // a kilobyte a second is not.
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 60;
    // Redirects followed, to http and https only (from https to https only).
    long maxRedirects = 10;
    // A connection cut after bytes arrived is asked for the rest of its part
    // up to `maxTries` - 1 more times, after pauses of `firstRetryPauseMs`,
    // then twice and four times that. The rest is asked for only with
    // If-Range and a strong validator; without one a cut starts over from
    // byte 0, within the same tries.
    int maxTries = 4;
    long firstRetryPauseMs = 1000;
    // Connections one package may be fetched over at once, 1 to 16; 1 is a
    // single stream. More are opened only when the first answer has a
    // length of at least `splitMinimumBytes`, a strong validator and byte
    // ranges, and only once that answer has run `splitAfterMs` and still
    // needs more than a second at its rate (0: at once): a server that gives
    // one connection all it can is left at one.
    int connections = kDefaultDownloadConnections;
    uint64_t splitMinimumBytes = 32u << 20;
    long splitAfterMs = 100;
    // The digest the package must have, 40 lower-case hex digits, or null.
    // A package put together from more than one answer whose digest differs
    // is fetched once more, whole, over one connection, before it is handed
    // back: a server may have spliced two files under one validator.
    const char* expectedSha1 = nullptr;
    // Asked at least once a second: true ends the transfer at once, and the
    // pause before a further try. The service's stop; null for none.
    bool (*stopRequested)() = nullptr;
};

// One fetched package. The file keeps its temporary name in the download
// directory from the transfer until the installation deletes it or moves it
// into the model: a package is never left under its own name.
struct FetchedPackage {
    std::string localName;  // the url's local name, for the lines and a plain move
    std::string fileName;   // the temporary name holding the package, while it exists
    std::string path;       // the directory given, a separator and fileName
    char sha1[41] = {};     // the digest of the bytes written, 40 lower-case hex digits
    int tries = 0;          // transfers started: the first, and each after a cut or a restart
    bool resumed = false;   // some bytes came from an answer to a range request
    // For the journal only, never for the client: why the transfer failed
    // ("HTTP 404", "HTTP 407 from the proxy", libcurl's text for its result).
    std::string failure;
};

// Fetches `url` into a new file of a temporary name in `directory`, hashing
// the bytes as they are written; the file is flushed and synced before this
// returns true. `proxy` may be null. On false the line of the failure has
// been sent to the client and nothing of the transfer is left: ERROR 2.6 for
// a handle that could not be made, an option that libcurl refused or a
// writer thread that could not start (nothing fetched then), ERROR 1.0 when
// the local name is refused or the file cannot be created, ERROR 2.7 with
// libcurl's result for a failed transfer (the last try's, after a cut one
// was taken up). `limits.stopRequested` aborts the transfer within a second
// and ends the pauses between tries.
bool fetchPackage(const DownloadLimits& limits, const char* directory, const char* url,
                  const char* proxy, FetchedPackage* out);
