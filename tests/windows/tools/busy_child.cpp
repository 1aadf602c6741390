// A managed process without a message loop, for the tests under Wine:
//
//   busy_child LOGFILE TAG
//
// appends "start TAG" to LOGFILE and then sleeps until it is terminated.
// WM_QUIT cannot reach it (it has no message queue), so only
// TerminateProcess ends it.
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: busy_child LOGFILE TAG\n");
        return 2;
    }
    HANDLE log = CreateFileA(argv[1], FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return 1;
    char line[512];
    int length = snprintf(line, sizeof line, "start %s\n", argv[2]);
    if (length < 0 || length >= static_cast<int>(sizeof line)) return 1;
    DWORD written = 0;
    if (!WriteFile(log, line, static_cast<DWORD>(length), &written, nullptr)) return 1;
    CloseHandle(log);
    for (;;) Sleep(INFINITE);
}
