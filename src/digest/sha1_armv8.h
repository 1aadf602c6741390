#pragma once
// SHA-1 block function on the ARMv8 cryptographic extension. Only sha1.cpp
// uses it, after cpuHasArmSha1() has said yes.

#include <cstddef>
#include <cstdint>

// Folds `count` consecutive 64-byte blocks into `state`, reading them only. Defined on arm64 only.
void sha1ArmBlocks(uint32_t state[5], const unsigned char* blocks, size_t count);
