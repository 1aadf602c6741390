#pragma once
// SHA-1 block function on the x86-64 SHA extensions. Only sha1.cpp uses it,
// after sha1ShaExtensionsAvailable() has said yes.

#include <cstddef>
#include <cstdint>

// True when this is an x86-64 build and the CPU has the SHA extensions and
// the SSSE3 and SSE4.1 instructions the block function also needs. Asks the
// CPU on every call; the caller keeps the answer.
bool sha1ShaExtensionsAvailable();

// Folds `count` consecutive 64-byte blocks into `state`, in place like the
// portable form: each block is left holding its last 16 schedule words in
// host order. Defined on x86-64 only.
void sha1ShaExtensionsBlocks(uint32_t state[5], unsigned char* blocks, size_t count);
