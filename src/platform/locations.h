#pragma once
// Where things are on this platform: the path separator and the default
// places of the service's files (program data on Windows under C:\, on
// POSIX under /opt and /var/opt).

// The separator that the service writes between a directory and a name.
extern const char kPathSeparator;

extern const char* const kDefaultEngineVersionFile;
extern const char* const kDefaultDownloadDirectory;
extern const char* const kDefaultExtractionDirectory;
