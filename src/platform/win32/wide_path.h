#pragma once
// UTF-8 paths to and from the UTF-16 of the wide C runtime calls.

#include <memory>
#include <string>

// A newly allocated, terminated UTF-16 copy of `path`: an empty path gives
// just the terminator, and so does a path the converter yields nothing for.
// An absolute path (drive or UNC) too long for the plain form is made full
// and given the \\?\ form, so that the system calls take it.
// Freed when the owner goes, right after the file call that needs it.
std::unique_ptr<wchar_t[]> toWidePath(const char* path);

// The UTF-8 form of a terminated UTF-16 text; false when it cannot be converted.
bool fromWidePath(const wchar_t* path, std::string& out);

// The UTF-16 form of a terminated UTF-8 text, as it is (no long-path form):
// false, with `out` untouched, when the text is not UTF-8.
bool utf8ToWide(const char* text, std::wstring* out);
