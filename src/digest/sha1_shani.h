#pragma once
// SHA-1 block function on the x86-64 SHA extensions. Only sha1.cpp uses it,
// after cpuHasShaExtensions() has said yes.

#include <cstddef>
#include <cstdint>

// Folds `count` consecutive 64-byte blocks into `state`, reading them only. Defined on x86-64 only.
void sha1ShaExtensionsBlocks(uint32_t state[5], const unsigned char* blocks, size_t count);
