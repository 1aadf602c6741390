#include "platform/clock.h"

#include <time.h>

#include <cerrno>

int64_t counterFrequency() {
    return 1000000000;
}

int64_t counterValue() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void pauseMilliseconds(int milliseconds) {
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
    // Sleep the whole time even when a signal interrupts the pause.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}
