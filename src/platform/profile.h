#pragma once
// INI profile reader of the configuration file: the service's own, the same
// on every system, which behaves like the Windows system's reader where it
// matters:
//
// Section and key names compare without regard to letter case; blanks around
// names and values are trimmed; a value wrapped in one matching pair of double
// or single quotes loses them; lines starting with ';' or '#' are comments;
// the first matching key of the first matching section wins; CR LF and LF
// both end lines; lines of any length are read. The file is opened, read and
// closed within each call.
//
// Values come back in UTF-8 whichever way the file was saved: UTF-8 with or
// without a byte-order mark, UTF-16 LE with its mark, or (bytes that are no
// UTF-8) the system's legacy code page, which on Windows is the ANSI code
// page and on POSIX leaves the bytes as they are.

#include <cstddef>
#include <string>

// The value of `key` in `section` of the file at `path`, or `defaultValue`
// when the file, the section or the key is missing; in either case cut to at
// most capacity - 1 bytes.
std::string readProfileString(const char* section, const char* key, const char* defaultValue,
                              size_t capacity, const char* path);
