#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/repeated_lines.h"
#include "platform/system_log.h"

namespace {

void logFormatted(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    writeSystemLog(format, arguments);
    va_end(arguments);
}

// Each line that the repeat limit lets through goes to standard output and
// to the system's log alike.
void writeLine(const char* text, size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
    logFormatted("%.*s", static_cast<int>(length), text);
}

}  // namespace

void printLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) {
        va_end(arguments);
        return;
    }
    std::string line(static_cast<size_t>(length), '\0');
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
    va_end(arguments);
    writeLimitedLine(line.data(), line.size(), writeLine);
}

void endProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no atexit handlers and no static destructors.
    std::_Exit(status);
}
