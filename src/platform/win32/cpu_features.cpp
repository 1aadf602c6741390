#include "platform/cpu_features.h"

// The Windows form is built for x86-64 only.
bool cpuHasArmSha1() {
    return false;
}
