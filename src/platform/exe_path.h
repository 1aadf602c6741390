#pragma once
// The running executable's own path.

#include <cstddef>

// Writes the executable's full path into `out` (at most `bound` bytes, no
// terminator) and returns its length; 0 when it cannot be read.
size_t executablePath(char* out, size_t bound);
