#pragma once
// What a command-line program needs to know about its standard output.

// True when standard output is a terminal.
bool standardOutputIsTerminal();

// The width of the terminal on standard output, or `fallback` when it does
// not say.
int standardOutputColumns(int fallback);
