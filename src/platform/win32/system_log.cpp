#include "platform/system_log.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// The event source the installer registers: the Application log's key of
// this name points its EventMessageFile at the service's executable.
constexpr wchar_t kEventSource[] = L"VornickController";

// The message table linked into the service's executable
// (packaging/windows/messages.mc): one message of each severity whose text is
// the line itself, so the event viewer shows the line as the journal has it.
// The event ids carry the severity bits, as the message compiler makes them.
constexpr DWORD kLineInformation = 0x40000001;
constexpr DWORD kLineError = 0xC0000002;

// Opened once, on the first line, and held until the process ends: the
// handle needs no closing, and no static destructor runs while a thread logs.
HANDLE eventSource() {
    static HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
    return source;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A line reports a failure when it starts with "error", carries a numbered
// error anywhere ("ERROR 1.0: ..." also follows a prefix, as in a download's
// "download URL: ERROR 1.0: ..."; "(error 5)" gives a system error number), or
// says that something failed, could not or cannot be done.
bool reportsFailure(std::string_view line) {
    std::string lower;
    for (char c : line) lower.push_back(asciiLower(c));
    if (lower.starts_with("error")) return true;
    for (size_t at = lower.find("error "); at != std::string::npos;
         at = lower.find("error ", at + 1)) {
        size_t next = at + 6;
        if (next < lower.size() && lower[next] >= '0' && lower[next] <= '9') return true;
    }
    return lower.find("failed") != std::string::npos ||
           lower.find("could not") != std::string::npos ||
           lower.find("cannot") != std::string::npos;
}

}  // namespace

void writeSystemLog(const char* format, va_list arguments) {
    va_list measure;
    va_copy(measure, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0) return;
    std::string line(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, arguments);
    line.resize(static_cast<size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;

    HANDLE source = eventSource();
    if (source == nullptr) return;
    // The lines are UTF-8; the event log takes UTF-16.
    std::wstring wide;
    int units =
        MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    if (units <= 0) return;
    wide.resize(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), units);
    const wchar_t* strings[] = {wide.c_str()};
    bool failure = reportsFailure(line);
    ReportEventW(source, failure ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                 failure ? kLineError : kLineInformation, nullptr, 1, 0, strings, nullptr);
}
