#pragma once
// A big-endian word read from a byte buffer, whatever the host's byte order.
// Written with shifts only: compilers turn them into one load and one byte
// swap.

#include <cstdint>

inline uint32_t loadBigEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}
