#include "digest/sha1_shani.h"

#if defined(__x86_64__)

#include <immintrin.h>

// The SHA, SSSE3 and SSE4.1 instructions are enabled for this file alone (by
// its compile options), so the rest of the program runs on any x86-64 CPU;
// this code runs only where the CPU was found to have them.

// Four steps, t = 4 * G to 4 * G + 3, with the schedule words W[t] held in
// four registers m[G % 4] (W[t] in the highest lane). The schedule for the
// groups ahead is built alongside: sha1msg1, then the XOR with W[t - 8],
// then sha1msg2 complete the words of group G + 3, G + 2 and G + 1. The
// fifth working variable alternates between e[0] and e[1]: sha1nexte derives
// it from the A of four steps back and adds it to the first schedule word.
#define SHA1_GROUP(G)                                                          \
    do {                                                                       \
        if constexpr ((G) == 0) {                                              \
            e[0] = _mm_add_epi32(e[0], m[0]);                                  \
        } else {                                                               \
            e[(G)&1] = _mm_sha1nexte_epu32(e[(G)&1], m[(G)&3]);                \
        }                                                                      \
        e[((G) + 1) & 1] = abcd;                                               \
        if constexpr ((G) >= 3 && (G) <= 18) {                                 \
            m[((G) + 1) & 3] = _mm_sha1msg2_epu32(m[((G) + 1) & 3], m[(G)&3]); \
        }                                                                      \
        abcd = _mm_sha1rnds4_epu32(abcd, e[(G)&1], (G) / 5);                   \
        if constexpr ((G) >= 1 && (G) <= 16) {                                 \
            m[((G) + 3) & 3] = _mm_sha1msg1_epu32(m[((G) + 3) & 3], m[(G)&3]); \
        }                                                                      \
        if constexpr ((G) >= 2 && (G) <= 17) {                                 \
            m[((G) + 2) & 3] = _mm_xor_si128(m[((G) + 2) & 3], m[(G)&3]);      \
        }                                                                      \
    } while (0)

// The working variables live in vector registers only, so unlike the
// portable form there is no copy of them in memory to wipe.
void sha1ShaExtensionsBlocks(uint32_t state[5], const unsigned char* blocks, size_t count) {
    // Reverses the 16 bytes of a register: big-endian words become host
    // words, and W[t] lands in the highest lane where the instructions want it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);

    // A in the highest lane, D in the lowest; E alone in the highest lane.
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i* words = reinterpret_cast<const __m128i*>(blocks);
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        // Written out rather than looped, so that m stays in registers at -O2
        // as well.
        __m128i m[4] = {_mm_shuffle_epi8(_mm_loadu_si128(words + 0), byteSwap),
                        _mm_shuffle_epi8(_mm_loadu_si128(words + 1), byteSwap),
                        _mm_shuffle_epi8(_mm_loadu_si128(words + 2), byteSwap),
                        _mm_shuffle_epi8(_mm_loadu_si128(words + 3), byteSwap)};
        __m128i e[2] = {e0, e0};

        SHA1_GROUP(0);
        SHA1_GROUP(1);
        SHA1_GROUP(2);
        SHA1_GROUP(3);
        SHA1_GROUP(4);
        SHA1_GROUP(5);
        SHA1_GROUP(6);
        SHA1_GROUP(7);
        SHA1_GROUP(8);
        SHA1_GROUP(9);
        SHA1_GROUP(10);
        SHA1_GROUP(11);
        SHA1_GROUP(12);
        SHA1_GROUP(13);
        SHA1_GROUP(14);
        SHA1_GROUP(15);
        SHA1_GROUP(16);
        SHA1_GROUP(17);
        SHA1_GROUP(18);
        SHA1_GROUP(19);

        // e[0] holds the ABCD from before the last group: its A, rotated,
        // is the last E.
        e0 = _mm_sha1nexte_epu32(e[0], eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_GROUP

#endif
