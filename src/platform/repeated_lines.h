#pragma once
// Keeps a line that repeats from flooding the journal: a burst of thousands
// of the same failure must not push everything else out of it.

#include <cstddef>
#include <cstdint>

// The copies of one text printed within one second; later copies in that
// second are counted instead, and one line then says how many were left out.
constexpr int kRepeatsPerSecond = 3;

// Where the lines go: `text` holds `length` bytes, its line end included.
using LineWriter = void (*)(const char* text, size_t length);

// Writes `line` (one whole line) through `write` unless the same text has
// already been written kRepeatsPerSecond times in the current second. Once a
// second with left-out copies has passed, a line "left out N more of: <text>"
// follows, at the next line or, when none comes, within about a second.
// Numbered lines keep their text: a line is either written whole or counted.
void writeLimitedLine(const char* line, size_t length, LineWriter write);

// The same decision on a clock of the caller's, without the background
// flush: for tests. `nowMs` must not go backwards.
void writeLimitedLineAt(const char* line, size_t length, LineWriter write, int64_t nowMs);
// Writes the counts of every second that has ended by `nowMs`.
void flushLeftOutLines(int64_t nowMs);
