#pragma once
// What a command-line program needs to know about its standard output.

// True when standard output is a terminal.
bool standardOutputIsTerminal();

// The width of the terminal on standard output, or `fallback` when it does
// not say.
int standardOutputColumns(int fallback);

// From this call on, a write to a pipe whose reader has gone fails with an
// error the program sees (and can report) instead of ending the program.
void ignoreClosedPipes();

// From this call on, the interrupt key (Ctrl-C) no longer ends the program:
// it is only recorded, for interruptRequested(), which a program that has
// something to say before it ends asks between short waits.
void watchInterruptKey();

// True once the interrupt key has been pressed after watchInterruptKey().
bool interruptRequested();
