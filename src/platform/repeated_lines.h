#pragma once
// Keeps the journal from being flooded: a line that repeats is folded, and
// all lines together keep to a budget, so that a burst of thousands of
// failures, the same or all different, cannot push everything else out of
// it nor fill the disk.

#include <cstddef>
#include <cstdint>

// The copies of one text printed within one second; later copies in that
// second are counted instead, and one line then says how many were left out.
constexpr int kRepeatsPerSecond = 3;
// The budget of all lines together, folded counts included: a bucket of
// kJournalBurstLines that refills at kJournalLinesPerSecond. A line beyond
// it is counted; once a second at most, while the budget allows, one line
// "left out N lines over the journal's budget ..." tells the count. With
// lines cut at about 1 KiB (line_text.h), a flood writes at most about
// 20 KiB a second.
constexpr int kJournalLinesPerSecond = 20;
constexpr int kJournalBurstLines = 100;

// Where the lines go: `text` holds `length` bytes, its line end included.
using LineWriter = void (*)(const char* text, size_t length);

// Writes `line` (one whole line) through `write` unless the same text has
// already been written kRepeatsPerSecond times in the current second, or
// the budget is spent. Once a second with left-out copies has passed, a
// line "left out N more of: <text>" follows, at the next line or, when none
// comes, within about a second; the budget's count the same way.
// Numbered lines keep their text: a line is either written whole or counted.
void writeLimitedLine(const char* line, size_t length, LineWriter write);

// The same decision on a clock of the caller's, without the background
// flush: for tests. `nowMs` must not go backwards.
void writeLimitedLineAt(const char* line, size_t length, LineWriter write, int64_t nowMs);
// Writes the counts of every second that has ended by `nowMs`, the
// budget's among them, as far as the budget allows.
void flushLeftOutLines(int64_t nowMs);
