#include "platform/clock.h"

int64_t monotonicMilliseconds() {
    static const int64_t frequency = counterFrequency();
    int64_t counter = counterValue();
    // In two steps, so that a fine-grained counter cannot overflow.
    return counter / frequency * 1000 + counter % frequency * 1000 / frequency;
}

double monotonicSeconds() {
    static const int64_t frequency = counterFrequency();
    int64_t counter = counterValue();
    // Whole seconds apart from the remainder keep the fraction exact while
    // the counter is larger than a double holds to the unit.
    return static_cast<double>(counter / frequency) +
           static_cast<double>(counter % frequency) / static_cast<double>(frequency);
}
