#include "platform/console.h"

#include <stdlib.h>

#include <cstdarg>
#include <cstdio>

void printLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // The C runtime's _exit runs no atexit handlers or static destructors.
    _exit(status);
}
