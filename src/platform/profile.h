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
// page and on POSIX leaves the bytes as they are. Text in another encoding
// (UTF-16 BE, UTF-16 without its mark, UTF-32), told by its first bytes,
// cannot be decoded.

#include <cstddef>
#include <string>

// What became of the file in one reading. Only a missing file means "no
// settings": one that exists but cannot be read or decoded is told apart,
// so that a caller never takes it for an empty one.
enum class ProfileFileState {
    Read,         // read and decoded; the value is the file's or the default
    Missing,      // no file of that name; the default
    Unreadable,   // exists but cannot be opened or read; the default
    Undecodable,  // read, but in no encoding the reader knows; the default
};

struct ProfileOutcome {
    ProfileFileState file = ProfileFileState::Read;
    // Why the file is Unreadable or Undecodable, in words for a journal line
    // ("too many open files (error 24)"); empty otherwise.
    std::string reason;
    // True when the value is the file's own, false when it is the default.
    bool fromFile = false;
    // The value's length in bytes before the cut to capacity - 1.
    size_t fullLength = 0;
};

// The value of `key` in `section` of the file at `path`, or `defaultValue`
// when the file (whatever the reason), the section or the key is missing; in
// either case cut to at most capacity - 1 bytes. `outcome`, when given, says
// what became of the file and of the value.
std::string readProfileString(const char* section, const char* key, const char* defaultValue,
                              size_t capacity, const char* path, ProfileOutcome* outcome = nullptr);
