#pragma once
// Diagnostic lines on standard output, flushed after every line: standard
// output is often a pipe or the journal.

void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process at once with `status` after flushing standard output.
// Static destructors do not run, so a service thread still at work cannot
// trip over torn-down globals.
[[noreturn]] void endProcess(int status);
