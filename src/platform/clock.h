#pragma once
// The monotonic high-resolution counter, time read off it, and fixed pauses.

#include <cstdint>

// Counts per second of counterValue(); the back-end's own unit.
int64_t counterFrequency();
int64_t counterValue();

// Time on the monotonic counter since an arbitrary start that stays fixed
// for the life of the process: whole milliseconds, or seconds with the
// counter's resolution. Every caller that measures time uses these two.
int64_t monotonicMilliseconds();
double monotonicSeconds();

void pauseMilliseconds(int milliseconds);
