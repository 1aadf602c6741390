#include "platform/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <cpuid.h>

namespace {

constexpr unsigned kLeaf1Ssse3 = 1u << 9;   // ECX
constexpr unsigned kLeaf1Sse41 = 1u << 19;  // ECX
constexpr unsigned kLeaf7Sha = 1u << 29;    // EBX, subleaf 0

}  // namespace

bool cpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if ((ecx & kLeaf1Ssse3) == 0 || (ecx & kLeaf1Sse41) == 0) return false;
    // Fails when the CPU has no leaf 7 at all.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & kLeaf7Sha) != 0;
}

#else

bool cpuHasShaExtensions() {
    return false;
}

#endif
