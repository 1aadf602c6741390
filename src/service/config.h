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

// Sets the configuration path directly (tests, and locateConfigFile itself).
void setConfigFilePath(const std::string& path);

// The value of `key` in `section`, or `defaultValue`; cut to capacity - 1
// bytes. The file is read anew at every call. A missing file gives the
// defaults without a word. A file that exists but cannot be read or decoded
// gives the defaults too, and one journal line naming the file and the
// reason for each spell of it (the next line comes once the file has been
// read again, or the reason changed). A value of the file's longer than its
// capacity is named in the journal once per key and length: which key, how
// long, the capacity.
std::string readConfigString(const char* section, const char* key, const char* defaultValue,
                             size_t capacity);

// As readConfigString, for a caller that must not take an unreadable file
// for an empty one: false when the file exists but cannot be read or
// decoded, with `problem` naming the file and the reason ("configuration
// file /x/VornickServices.cfg cannot be read: too many open files (error
// 24)"); `value` is the default then.
bool readConfigSetting(const char* section, const char* key, const char* defaultValue,
                       size_t capacity, std::string* value, std::string* problem);

// The managed process slots' setting reader (see setSlotSettingReader):
// readConfigSetting with an empty default.
bool readSlotSettingFromConfig(void* userData, const char* section, const char* key,
                               size_t capacity, std::string* value, std::string* problem);

// [Downloader] downloadConnections: the connections a package may be fetched
// over at once, 1 to 16; 4 when missing or not a number. Read at start.
int readDownloadConnections();
