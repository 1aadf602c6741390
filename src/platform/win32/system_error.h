#pragma once
// Win32 and Winsock error codes: the system's own text for each, and the C
// runtime's number for those the file calls report.

#include <string>

// The message without its closing full stop and line end, so that callers
// can put it inside a line of their own; "error N" when the system has none.
std::string systemErrorText(unsigned long code);

// The C runtime's number for a Win32 error code, so that the lines carry the
// same numbers as the C runtime's own calls and fileResultOf() tells the
// same failures apart on both back-ends.
int errnoOfWin32(unsigned long code);
