#pragma once
// Big-endian words in byte buffers, whatever the host's byte order. Written
// with shifts only: compilers turn them into one load and one byte swap.

#include <cstdint>

inline uint32_t loadBigEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

inline void storeBigEndian32(unsigned char* bytes, uint32_t word) {
    bytes[0] = static_cast<unsigned char>(word >> 24);
    bytes[1] = static_cast<unsigned char>(word >> 16);
    bytes[2] = static_cast<unsigned char>(word >> 8);
    bytes[3] = static_cast<unsigned char>(word);
}
