#pragma once
// The system's own log, beside standard output. Windows: the event log
// (Application log, the source the installer registers for the service), so
// that an administrator sees the service's lines where the service manager's
// tools look. POSIX: nothing more, since the journal takes standard output.

#include <cstdarg>

// Writes one line, formatted as printf would, to the system's log: on
// Windows an error event when the line reports a failure (it starts with
// "error", or says "failed" or "could not"), an information event for every
// other line.
void writeSystemLog(const char* format, va_list arguments);
