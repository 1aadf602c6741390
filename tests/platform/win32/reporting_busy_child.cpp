// A managed process without a message loop:
//
//   reporting_busy_child REPORT [spawn]
//
// writes REPORT and sleeps until it is terminated; WM_QUIT cannot reach it.
// With "spawn" it first starts a second reporting_busy_child that reports to
// REPORT.grandchild, and waits for that report, so that a test can check
// that ending the child ends the grandchild too.
#include <string>

#include "child_report.h"

namespace {

bool startGrandchild(const char* report) {
    char self[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return false;
    std::string grandchildReport = std::string(report) + ".grandchild";
    std::string commandLine = "\"" + std::string(self) + "\" \"" + grandchildReport + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &created)) {
        return false;
    }
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    for (int tries = 0; tries < 500; ++tries) {
        if (GetFileAttributesA(grandchildReport.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
        Sleep(20);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return 2;
    if (argc == 3 && (strcmp(argv[2], "spawn") != 0 || !startGrandchild(argv[1]))) return 3;
    if (!writeChildReport(argv[1])) return 1;
    for (;;) Sleep(INFINITE);
}
