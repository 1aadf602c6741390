#pragma once
// Text from outside (names, client values, library messages) made safe to
// echo inside one status line.

#include <cstddef>
#include <string>
#include <string_view>

// True when `text` holds a control byte: one below 0x20, or 0x7F.
bool hasControlByte(std::string_view text);

// The longest echo of a text from outside: a request may carry a megabyte.
constexpr size_t kMaxEchoBytes = 1024;

// `text` with every control byte written as \xHH (two upper-case hex
// digits), so that the echo can neither end its line (CR, LF) nor drive the
// client's terminal (ESC, BEL); every byte that is not part of well-formed
// UTF-8 is written the same way, so that the line is valid UTF-8. Every
// other byte is kept, UTF-8 included. A result longer than kMaxEchoBytes
// keeps its start and ends in "...", kMaxEchoBytes in all, never cut inside
// an escape or a character.
std::string printableText(std::string_view text);
