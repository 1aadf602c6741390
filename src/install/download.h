#pragma once
// Fetching a package into the current working directory.

#include <cstddef>
#include <string>

#include "platform/files.h"

constexpr size_t kLocalNameCapacity = kPathCapacity;

// The local file name for `url`: its last path segment, percent-decoded, at
// most 258 bytes. Empty when a decoded zero byte comes first.
std::string localNameFromUrl(const char* url);
// True when `name` names a file directly in the working directory.
bool isAcceptableLocalName(const std::string& name);

// What one transfer may take before it is given up. Nothing outside may hold
// the service: the command server serves one connection at a time, so a
// package server that stops sending would hold every client with it.
struct DownloadLimits {
    // Connecting to the server (or the proxy), name lookup included.
    long connectTimeoutMs = 30000;
    // A transfer slower than this many bytes per second for `lowSpeedSeconds`
    // on end is cut off; a slow server that still sends is not.
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 60;
    // Redirects followed, to http and https only.
    long maxRedirects = 10;
};

// 1 when the file was transferred completely, 0 otherwise (the reason has
// been sent to the client). `proxy` may be null. Runs with DownloadLimits{}.
// A transfer option that libcurl refuses ends the download before anything
// is fetched, with the line of a handle that could not be made, ERROR 2.6.
// Nothing of a failed transfer stays in the working directory.
int downloadPackage(const char* url, const char* proxy, char* nameOut, int nameCapacity);

// Removes the partial transfers that a service ended in the middle of a
// download left in `downloadDir` (only files under the transfers' own
// temporary names). False when the directory cannot be read or one stays.
bool sweepDownloadLeftovers(const char* downloadDir);
// The same with other limits, for tests that cannot wait a minute.
int downloadPackageWith(const DownloadLimits& limits, const char* url, const char* proxy,
                        char* nameOut, int nameCapacity);
