/*
 * Formats a printf-style message onto standard error and flushes it at once, adding no newline.
 */
#include <cstdarg>
#include <cstdio>

#include "platform/console.h"

void printErrorLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}
