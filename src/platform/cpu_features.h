#pragma once
// What the processor offers beyond its architecture's baseline.

// True on x86-64 when the CPU has the SHA extensions and the SSSE3 and
// SSE4.1 instructions that code using them also needs. Asks the CPU on every
// call; callers keep the answer.
bool cpuHasShaExtensions();
