#pragma once
// What the processor offers beyond its architecture's baseline.

// True on x86-64 when the CPU has the SHA extensions and the SSSE3 and
// SSE4.1 instructions that code using them also needs. Asks the CPU on every
// call; callers keep the answer.
bool cpuHasShaExtensions();

// True on arm64 when the CPU has the SHA-1 instructions of the ARMv8
// cryptographic extension. The operating system tells (user code may not
// read the CPU's feature registers itself); asks it on every call, callers
// keep the answer.
bool cpuHasArmSha1();
