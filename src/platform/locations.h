#pragma once
// Where things are on this platform: the path separator and the default
// places of the service's files (program data on Windows under C:\, on
// POSIX under /opt and /var/opt).

// The separator that the service writes between a directory and a name.
extern const char kPathSeparator;

extern const char* const kDefaultEngineVersionFile;
extern const char* const kDefaultDownloadDirectory;
extern const char* const kDefaultExtractionDirectory;

// For the client: where the installed service's configuration file lies,
// relative to the directory of the installed client (POSIX: the client in
// <prefix>/usr/bin, the service in <prefix>/opt/VornickServices).
extern const char* const kServiceConfigFromClient;

// Where an administrator reads the outcome of a download whose client has
// gone: the service's own lines.
extern const char* const kServiceOutcomeLog;
