// Sends control codes to a service and waits for its states, for the tests
// that run the service under Wine, whose sc has no control, pause, continue
// or interrogate.
//
//   service_control NAME CODE              ControlService(CODE); prints the
//                                          state the service then reports
//   service_control query NAME             prints the current state
//   service_control wait NAME STATE MS     polls until the service reports
//                                          STATE, at most MS milliseconds
//   service_control kill NAME              ends the service's process with
//                                          TerminateProcess, as a crash
//                                          would; prints its process id
//
// STATE is a number or one of STOPPED, START_PENDING, STOP_PENDING, RUNNING,
// CONTINUE_PENDING, PAUSE_PENDING, PAUSED. Output is one line on standard
// output: the state number, or "error N" with the Win32 error number.
// Exit status: 0 success, 1 a Win32 call failed, 2 usage, 3 wait timed out.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int kExitOk = 0;
const int kExitWin32Error = 1;
const int kExitUsage = 2;
const int kExitTimeout = 3;
const DWORD kPollMs = 50;

// Closes a service manager or service handle.
struct ScHandle {
    SC_HANDLE handle = nullptr;
    explicit ScHandle(SC_HANDLE h) : handle(h) {}
    ~ScHandle() {
        if (handle != nullptr) CloseServiceHandle(handle);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
};

int usage() {
    fprintf(stderr,
            "usage: service_control NAME CODE\n"
            "       service_control query NAME\n"
            "       service_control wait NAME STATE TIMEOUT_MS\n"
            "       service_control kill NAME\n");
    return kExitUsage;
}

int reportError(const char* what) {
    DWORD error = GetLastError();
    printf("error %lu\n", static_cast<unsigned long>(error));
    fprintf(stderr, "service_control: %s failed with error %lu\n", what,
            static_cast<unsigned long>(error));
    return kExitWin32Error;
}

// Parses a whole decimal number; false when text is empty, has other
// characters or does not fit 32 bits.
bool parseNumber(const char* text, DWORD* value) {
    if (text[0] == '\0') return false;
    char* end = nullptr;
    unsigned long long parsed = strtoull(text, &end, 10);
    if (*end != '\0' || parsed > 0xffffffffull) return false;
    *value = static_cast<DWORD>(parsed);
    return true;
}

bool parseState(const char* text, DWORD* state) {
    struct Name {
        const char* name;
        DWORD state;
    };
    static const Name kNames[] = {
        {"STOPPED", SERVICE_STOPPED},
        {"START_PENDING", SERVICE_START_PENDING},
        {"STOP_PENDING", SERVICE_STOP_PENDING},
        {"RUNNING", SERVICE_RUNNING},
        {"CONTINUE_PENDING", SERVICE_CONTINUE_PENDING},
        {"PAUSE_PENDING", SERVICE_PAUSE_PENDING},
        {"PAUSED", SERVICE_PAUSED},
    };
    for (const Name& entry : kNames) {
        if (_stricmp(text, entry.name) == 0) {
            *state = entry.state;
            return true;
        }
    }
    return parseNumber(text, state);
}

// Opens the service with every right this program uses, so that a missing
// right shows up as error 5 on open instead of later.
SC_HANDLE openService(SC_HANDLE manager, const char* name) {
    const DWORD rights = SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                         SERVICE_INTERROGATE | SERVICE_QUERY_STATUS;
    return OpenServiceA(manager, name, rights);
}

int sendControl(SC_HANDLE service, DWORD code) {
    SERVICE_STATUS status = {};
    if (!ControlService(service, code, &status)) return reportError("ControlService");
    printf("%lu\n", static_cast<unsigned long>(status.dwCurrentState));
    return kExitOk;
}

int queryState(SC_HANDLE service) {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service, &status)) return reportError("QueryServiceStatus");
    printf("%lu\n", static_cast<unsigned long>(status.dwCurrentState));
    return kExitOk;
}

int waitForState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    SERVICE_STATUS status = {};
    for (;;) {
        if (!QueryServiceStatus(service, &status)) return reportError("QueryServiceStatus");
        if (status.dwCurrentState == wanted) {
            printf("%lu\n", static_cast<unsigned long>(status.dwCurrentState));
            return kExitOk;
        }
        if (GetTickCount64() >= deadline) break;
        Sleep(kPollMs);
    }
    printf("timeout %lu\n", static_cast<unsigned long>(status.dwCurrentState));
    fprintf(stderr, "service_control: state %lu not reached within %lu ms; state is %lu\n",
            static_cast<unsigned long>(wanted), static_cast<unsigned long>(timeoutMs),
            static_cast<unsigned long>(status.dwCurrentState));
    return kExitTimeout;
}

int killService(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
        return reportError("QueryServiceStatusEx");
    }
    if (status.dwProcessId == 0) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return reportError("QueryServiceStatusEx");
    }
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId);
    if (process == nullptr) return reportError("OpenProcess");
    BOOL ended = TerminateProcess(process, 1);
    if (ended) WaitForSingleObject(process, 10000);
    CloseHandle(process);
    if (!ended) return reportError("TerminateProcess");
    printf("%lu\n", static_cast<unsigned long>(status.dwProcessId));
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Plain LF line ends, so that scripts read the numbers without a CR.
    _setmode(_fileno(stdout), _O_BINARY);
    setvbuf(stdout, nullptr, _IONBF, 0);

    enum class Mode { Control, Query, Wait, Kill } mode;
    const char* name = nullptr;
    DWORD code = 0;
    DWORD state = 0;
    DWORD timeoutMs = 0;
    if (argc == 3 && strcmp(argv[1], "query") == 0) {
        mode = Mode::Query;
        name = argv[2];
    } else if (argc == 3 && strcmp(argv[1], "kill") == 0) {
        mode = Mode::Kill;
        name = argv[2];
    } else if (argc == 5 && strcmp(argv[1], "wait") == 0) {
        mode = Mode::Wait;
        name = argv[2];
        if (!parseState(argv[3], &state) || !parseNumber(argv[4], &timeoutMs)) return usage();
    } else if (argc == 3) {
        mode = Mode::Control;
        name = argv[1];
        if (!parseNumber(argv[2], &code)) return usage();
    } else {
        return usage();
    }

    ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.handle == nullptr) return reportError("OpenSCManagerA");
    ScHandle service(openService(manager.handle, name));
    if (service.handle == nullptr) return reportError("OpenServiceA");

    switch (mode) {
        case Mode::Control:
            return sendControl(service.handle, code);
        case Mode::Query:
            return queryState(service.handle);
        case Mode::Wait:
            return waitForState(service.handle, state, timeoutMs);
        case Mode::Kill:
            return killService(service.handle);
    }
    return usage();
}
