#pragma once
// The configuration file "VornickServices.cfg" beside the executable.

#include <cstddef>
#include <string>

constexpr size_t kConfigPathCapacity = 512;

// Sets the configuration path from the executable's own path. False when the
// path has no three-character extension or no separator before it.
bool locateConfigFile();

// The rule behind locateConfigFile, for a given executable path of `length`
// bytes: the path with its ".xyz" removed and its last component replaced by
// "VornickServices.cfg", at most 501 characters.
bool configPathFromExecutable(const char* executable, size_t length, std::string& configPath);

// The configuration path that locateConfigFile set ("" before).
const char* configFilePath();
// Sets the configuration path directly (tests, and locateConfigFile itself).
void setConfigFilePath(const std::string& path);

// The value of `key` in `section`, or `defaultValue`; cut to capacity - 1
// bytes. The file is read anew at every call.
std::string readConfigString(const char* section, const char* key, const char* defaultValue,
                             size_t capacity);

// [Downloader] downloadConnections: the connections a package may be fetched
// over at once, 1 to 16; 4 when missing or not a number. Read at start.
int readDownloadConnections();
