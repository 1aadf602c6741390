#pragma once
// The monotonic high-resolution counter and fixed pauses.

#include <cstdint>

// Counts per second of counterValue() (nanoseconds here).
int64_t counterFrequency();
int64_t counterValue();

void pauseMilliseconds(int milliseconds);
