#pragma once
// UTF-8, the one text encoding inside the service, and the conversion of
// text that arrives in another one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4
// bytes), or 0 when the bytes there are not one: a stray continuation byte,
// a cut sequence, an overlong form, a surrogate or a value past U+10FFFF.
size_t utf8SequenceLength(std::string_view text, size_t at);

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool isValidUtf8(std::string_view text);

// Appends the UTF-8 form of `codePoint`; a surrogate or a value past
// U+10FFFF goes in as U+FFFD.
void appendUtf8(std::string& out, uint32_t codePoint);

// `text` read in the system's legacy code page (Windows: the ANSI code page
// of the machine) converted to UTF-8. False where the system has no legacy
// code page apart from UTF-8 (POSIX), or the conversion fails; `utf8` is
// then left alone.
bool legacyCodePageToUtf8(std::string_view text, std::string& utf8);
