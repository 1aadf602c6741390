// A managed process with a message loop, for the tests under Wine:
//
//   message_loop_child LOGFILE TAG
//
// appends "start TAG" to LOGFILE once its message queue exists, runs
// GetMessage until WM_QUIT arrives, then appends "quit TAG" and exits 0.
// Several children may share one LOGFILE: every line is one append, so the
// file shows the order in which the children started and quit. A child
// that is terminated instead of being sent WM_QUIT writes no "quit" line.
#include <windows.h>

#include <stdio.h>
#include <string.h>

namespace {

// Opens LOGFILE for appending only: each WriteFile then lands at the end of
// the file, whatever other processes wrote meanwhile.
HANDLE openLog(const char* path) {
    return CreateFileA(path, FILE_APPEND_DATA,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool appendLine(HANDLE log, const char* event, const char* tag) {
    char line[512];
    int length = snprintf(line, sizeof line, "%s %s\n", event, tag);
    if (length < 0 || length >= static_cast<int>(sizeof line)) return false;
    DWORD written = 0;
    return WriteFile(log, line, static_cast<DWORD>(length), &written, nullptr) &&
           written == static_cast<DWORD>(length);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: message_loop_child LOGFILE TAG\n");
        return 2;
    }
    // The log stays open for the whole run, so that after WM_QUIT only one
    // write stands between the message and the "quit" line: the service
    // terminates a child 100 ms after posting the message.
    HANDLE log = openLog(argv[1]);
    if (log == INVALID_HANDLE_VALUE) return 1;

    // A thread has no message queue until it first calls a message function;
    // a WM_QUIT posted before that would be lost. Make the queue before the
    // "start" line tells anybody that the child is ready.
    MSG message;
    PeekMessageA(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (!appendLine(log, "start", argv[2])) return 1;

    BOOL result;
    while ((result = GetMessageA(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    if (result < 0) return 1;
    appendLine(log, "quit", argv[2]);
    CloseHandle(log);
    return 0;
}
