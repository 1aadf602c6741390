#pragma once
// What the client needs to know about its standard output.

// True when `fd` is a terminal.
bool isTerminal(int fd);

// The width of the terminal on `fd`, or `fallback` when it does not say.
int terminalColumns(int fd, int fallback);
