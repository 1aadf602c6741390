/*
 * Gives raw performance counter ticks with their rate per second, and a sleep in milliseconds.
 */
#include "platform/clock.h"

#include <windows.h>

int64_t counterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

int64_t counterValue() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void pauseMilliseconds(int milliseconds) {
    // A negative count cast to DWORD would become a wait of weeks, or an endless one for -1.
    Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}
