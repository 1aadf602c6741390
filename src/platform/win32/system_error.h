#pragma once
// The system's own text for a Win32 or Winsock error code.

#include <string>

// The message without its closing full stop and line end, so that callers
// can put it inside a line of their own; "error N" when the system has none.
std::string systemErrorText(unsigned long code);
