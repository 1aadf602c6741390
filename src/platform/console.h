#pragma once
// Diagnostic lines on standard output, flushed after every line: standard
// output is often a pipe or the journal.

#include "platform/compiler.h"

void printLine(const char* format, ...) VORNICK_PRINTF_FORMAT(1, 2);

// One line on standard error, for a person at a terminal (a wrong option).
void printErrorLine(const char* format, ...) VORNICK_PRINTF_FORMAT(1, 2);

// Ends the process at once with `status` after flushing standard output.
// Static destructors do not run, so a service thread still at work cannot
// trip over torn-down globals.
[[noreturn]] void endProcess(int status);
