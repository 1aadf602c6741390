#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
    // _Exit runs no atexit handlers and no static destructors.
    std::_Exit(status);
}
