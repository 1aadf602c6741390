#include "platform/terminal.h"

#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// A console, not just any character device (the NUL device is one too), and
// one that takes terminal sequences: an older console gets plain lines, as a
// pipe or a file does, rather than a bar it may draw badly.
bool standardOutputIsTerminal() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(output, &mode) == 0) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int standardOutputColumns(int fallback) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return fallback;
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : fallback;
}

// Windows has no signal for a closed pipe: the write fails by itself.
void ignoreClosedPipes() {}

namespace {

volatile LONG interrupted = 0;

// Runs on a thread of its own that the console starts; Ctrl-Break and the
// console's close still end the program as usual.
BOOL WINAPI recordInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    InterlockedExchange(&interrupted, 1);
    return TRUE;
}

}  // namespace

void watchInterruptKey() {
    SetConsoleCtrlHandler(recordInterrupt, TRUE);
}

bool interruptRequested() {
    return InterlockedCompareExchange(&interrupted, 0, 0) != 0;
}
