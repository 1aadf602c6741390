/*
 * Reads the running program's path from /proc.
 */
#include "platform/exe_path.h"

#include <unistd.h>

size_t executablePath(char* out, size_t bound) {
    // readlink writes no terminating null and truncates silently.
    ssize_t length = readlink("/proc/self/exe", out, bound);
    return length > 0 ? static_cast<size_t>(length) : 0;
}
