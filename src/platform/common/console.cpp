#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/system_log.h"

void printLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list forSystemLog;
    va_copy(forSystemLog, arguments);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
    writeSystemLog(format, forSystemLog);
    va_end(forSystemLog);
}

void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no atexit handlers and no static destructors.
    std::_Exit(status);
}
