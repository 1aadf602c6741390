#pragma once
// INI profile reader of the configuration file. Windows: the system's
// GetPrivateProfileStringA. POSIX: the service's own reader, which behaves
// like it where it matters:
//
// Section and key names compare without regard to letter case; blanks around
// names and values are trimmed; a value wrapped in one matching pair of double
// or single quotes loses them; lines starting with ';' or '#' are comments;
// the first matching key of the first matching section wins; CR LF and LF
// both end lines; a UTF-8 byte-order mark is skipped; lines of any length are
// read. The file is opened, read and closed within each call.

#include <cstddef>
#include <string>

// The value of `key` in `section` of the file at `path`, or `defaultValue`
// when the file, the section or the key is missing; in either case cut to at
// most capacity - 1 bytes.
std::string readProfileString(const char* section, const char* key, const char* defaultValue,
                              size_t capacity, const char* path);
