// A managed process with a message loop:
//
//   reporting_message_loop_child REPORT
//
// writes REPORT once its message queue exists, then runs until WM_QUIT and
// exits with kQuitExitCode, so that a test tells a quit from a termination
// (exit code 0).
#include "child_report.h"

constexpr int kQuitExitCode = 7;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // A thread has no queue until it first calls a message function; a
    // WM_QUIT posted before would be lost.
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    if (!writeChildReport(argv[1])) return 1;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {}
    return kQuitExitCode;
}
