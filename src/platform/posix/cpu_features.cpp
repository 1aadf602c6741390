#include "platform/cpu_features.h"

#if defined(__aarch64__) && defined(__linux__)

#include <sys/auxv.h>

bool cpuHasArmSha1() {
    // The kernel's hardware capability bits, from the auxiliary vector it
    // hands every process.
    return (getauxval(AT_HWCAP) & HWCAP_SHA1) != 0;
}

#else

bool cpuHasArmSha1() {
    return false;
}

#endif
