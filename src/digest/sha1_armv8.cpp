#include "digest/sha1_armv8.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <utility>

// The SHA-1 instructions are enabled for this file alone (by its compile
// options), so the rest of the program runs on any ARMv8 CPU; this code runs
// only where the CPU was found to have them.

namespace {

constexpr uint32_t kRoundConstants[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// Four steps, t = 4 * G to 4 * G + 3, with the schedule words W[t] in
// m[G % 4] (W[t] in the lowest lane). sha1h derives the next group's E from
// this group's A; sha1c, sha1p and sha1m do the four steps of the choose,
// parity and majority rounds. While a group is being hashed, its four words
// are replaced by those of group G + 4, which sha1su0 and sha1su1 build from
// the words of groups G to G + 3; the last four groups need no more words.
template <int G>
inline void sha1Group(uint32x4_t& abcd, uint32_t& e, uint32x4_t m[4]) {
    const uint32x4_t words = vaddq_u32(m[G & 3], vdupq_n_u32(kRoundConstants[G / 5]));
    const uint32_t nextE = vsha1h_u32(vgetq_lane_u32(abcd, 0));
    if constexpr (G < 5) {
        abcd = vsha1cq_u32(abcd, e, words);
    } else if constexpr (G >= 10 && G < 15) {
        abcd = vsha1mq_u32(abcd, e, words);
    } else {
        abcd = vsha1pq_u32(abcd, e, words);
    }
    e = nextE;
    if constexpr (G < 16) {
        m[G & 3] =
            vsha1su1q_u32(vsha1su0q_u32(m[G & 3], m[(G + 1) & 3], m[(G + 2) & 3]), m[(G + 3) & 3]);
    }
}

template <int... G>
inline void sha1Groups(uint32x4_t& abcd, uint32_t& e, uint32x4_t m[4],
                       std::integer_sequence<int, G...>) {
    (sha1Group<G>(abcd, e, m), ...);
}

}  // namespace

// The working variables live in registers only, so unlike the portable form
// there is no copy of them in memory to wipe.
void sha1ArmBlocks(uint32_t state[5], const unsigned char* blocks, size_t count) {
    // A in the lowest lane, D in the highest.
    uint32x4_t abcd = vld1q_u32(state);
    uint32_t e = state[4];

    for (; count > 0; --count, blocks += 64) {
        const uint32x4_t abcdSaved = abcd;
        const uint32_t eSaved = e;
        // The block's big-endian words in host order, W[0] in the lowest lane.
        uint32x4_t m[4] = {vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 0))),
                           vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16))),
                           vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 32))),
                           vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 48)))};

        sha1Groups(abcd, e, m, std::make_integer_sequence<int, 20>{});

        abcd = vaddq_u32(abcd, abcdSaved);
        e += eSaved;
    }

    vst1q_u32(state, abcd);
    state[4] = e;
}

#endif
