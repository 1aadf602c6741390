// A managed process without a message loop, for the tests under Wine:
//
//   busy_child LOGFILE TAG [spawn]
//
// appends "start TAG" to LOGFILE and then sleeps until it is terminated.
// WM_QUIT cannot reach it (it has no message queue), so only
// TerminateProcess ends it. With "spawn" it first starts a copy of itself,
// "busy_child LOGFILE TAG.child", which lives on after it unless something
// ends the whole tree.
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    bool spawn = argc == 4 && strcmp(argv[3], "spawn") == 0;
    if (argc != 3 && !spawn) {
        fprintf(stderr, "usage: busy_child LOGFILE TAG [spawn]\n");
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
    if (spawn) {
        char self[MAX_PATH];
        DWORD selfLength = GetModuleFileNameA(nullptr, self, sizeof self);
        if (selfLength == 0 || selfLength >= sizeof self) return 1;
        char commandLine[2 * MAX_PATH + 600];
        length = snprintf(commandLine, sizeof commandLine, "\"%s\" \"%s\" %s.child", self, argv[1],
                          argv[2]);
        if (length < 0 || length >= static_cast<int>(sizeof commandLine)) return 1;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &child)) {
            return 1;
        }
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    for (;;) Sleep(INFINITE);
}
