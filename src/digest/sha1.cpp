#include "digest/sha1.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "digest/sha1_armv8.h"
#include "digest/sha1_shani.h"
#include "platform/byte_order.h"
#include "platform/cpu_features.h"
#include "platform/files.h"

namespace {

// Large enough that the read calls cost little beside the hashing, small
// enough that the piece the kernel copies in is still in the cache when it is
// hashed: from the page cache, 64 KiB pieces read faster than 16 KiB ones and
// much faster than 128 KiB or more.
constexpr size_t kReadChunk = 64 * 1024;

// Zeroes memory in a way the optimizer may not drop as a dead store: the
// context and the working variables hold digest state that must not outlive
// the computation.
void wipe(void* memory, size_t size) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(memory);
    while (size-- > 0) *bytes++ = 0;
}

// Blocks are plain bytes, possibly unaligned, so words go through memcpy; the
// compiler turns these into single loads and stores.
inline uint32_t loadWord(const unsigned char* block, int index) {
    uint32_t word;
    std::memcpy(&word, block + 4 * index, sizeof word);
    return word;
}

inline void storeWord(unsigned char* block, int index, uint32_t word) {
    std::memcpy(block + 4 * index, &word, sizeof word);
}

// Schedule word i < 16: the block's word, converted to host order where it lies.
inline uint32_t firstWord(unsigned char* block, int i) {
    uint32_t word = loadBigEndian32(block + 4 * i);
    storeWord(block, i, word);
    return word;
}

// Schedule word i >= 16 from the 16-word circular queue; it replaces word
// i - 16, which no later step needs.
inline uint32_t nextWord(unsigned char* block, int i) {
    uint32_t word = std::rotl(loadWord(block, (i + 13) & 15) ^ loadWord(block, (i + 8) & 15) ^
                                  loadWord(block, (i + 2) & 15) ^ loadWord(block, i & 15),
                              1);
    storeWord(block, i & 15, word);
    return word;
}

inline uint32_t choose(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t parity(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t majority(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) + (z & (x ^ y));
}

// One step with the variables renamed instead of shifted: the caller rotates
// the argument order, so no value is moved between steps.
#define SHA1_STEP(f, k, word, a, b, c, d, e)          \
    e += std::rotl(a, 5) + f(b, c, d) + (k) + (word); \
    b = std::rotl(b, 30)

#define SHA1_FIVE(f, k, word, i)                        \
    SHA1_STEP(f, k, word(block, i), a, b, c, d, e);     \
    SHA1_STEP(f, k, word(block, i + 1), e, a, b, c, d); \
    SHA1_STEP(f, k, word(block, i + 2), d, e, a, b, c); \
    SHA1_STEP(f, k, word(block, i + 3), c, d, e, a, b); \
    SHA1_STEP(f, k, word(block, i + 4), b, c, d, e, a)

constexpr uint32_t kRound1 = 0x5A827999;
constexpr uint32_t kRound2 = 0x6ED9EBA1;
constexpr uint32_t kRound3 = 0x8F1BBCDC;
constexpr uint32_t kRound4 = 0xCA62C1D6;

// The portable block function, for one block.
void portableTransform(uint32_t state[5], unsigned char block[64]) {
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];

    SHA1_FIVE(choose, kRound1, firstWord, 0);
    SHA1_FIVE(choose, kRound1, firstWord, 5);
    SHA1_FIVE(choose, kRound1, firstWord, 10);
    SHA1_STEP(choose, kRound1, firstWord(block, 15), a, b, c, d, e);
    SHA1_STEP(choose, kRound1, nextWord(block, 16), e, a, b, c, d);
    SHA1_STEP(choose, kRound1, nextWord(block, 17), d, e, a, b, c);
    SHA1_STEP(choose, kRound1, nextWord(block, 18), c, d, e, a, b);
    SHA1_STEP(choose, kRound1, nextWord(block, 19), b, c, d, e, a);

    SHA1_FIVE(parity, kRound2, nextWord, 20);
    SHA1_FIVE(parity, kRound2, nextWord, 25);
    SHA1_FIVE(parity, kRound2, nextWord, 30);
    SHA1_FIVE(parity, kRound2, nextWord, 35);

    SHA1_FIVE(majority, kRound3, nextWord, 40);
    SHA1_FIVE(majority, kRound3, nextWord, 45);
    SHA1_FIVE(majority, kRound3, nextWord, 50);
    SHA1_FIVE(majority, kRound3, nextWord, 55);

    SHA1_FIVE(parity, kRound4, nextWord, 60);
    SHA1_FIVE(parity, kRound4, nextWord, 65);
    SHA1_FIVE(parity, kRound4, nextWord, 70);
    SHA1_FIVE(parity, kRound4, nextWord, 75);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;

    wipe(&a, sizeof a);
    wipe(&b, sizeof b);
    wipe(&c, sizeof c);
    wipe(&d, sizeof d);
    wipe(&e, sizeof e);
}

#undef SHA1_FIVE
#undef SHA1_STEP

// The portable code builds its schedule where the block lies, so each block
// is copied first: the caller's data stays as it was.
void portableBlocks(uint32_t state[5], const unsigned char* blocks, size_t count) {
    unsigned char schedule[64];
    for (; count > 0; --count, blocks += 64) {
        std::memcpy(schedule, blocks, sizeof schedule);
        portableTransform(state, schedule);
    }
    wipe(schedule, sizeof schedule);
}

using BlockFunction = void (*)(uint32_t state[5], const unsigned char* blocks, size_t count);

// Set by sha1ForcePortable, or at the first use from VORNICK_SHA1_PORTABLE=1
// in the environment; the two forms give the same results, so the switch
// only serves tests and speed comparisons.
std::atomic<int> portableForced{-1};

// The CPU is asked once.
#if defined(__x86_64__)
bool shaExtensionsAvailable() {
    static const bool available = cpuHasShaExtensions();
    return available;
}
#elif defined(__aarch64__)
bool shaExtensionsAvailable() {
    static const bool available = cpuHasArmSha1();
    return available;
}
#endif

BlockFunction blockFunction() {
    int forced = portableForced.load(std::memory_order_relaxed);
    if (forced < 0) {
        const char* setting = std::getenv("VORNICK_SHA1_PORTABLE");
        forced = setting != nullptr && std::strcmp(setting, "1") == 0 ? 1 : 0;
        int unset = -1;
        // A call of sha1ForcePortable in between wins.
        if (!portableForced.compare_exchange_strong(unset, forced)) forced = unset;
    }
#if defined(__x86_64__)
    if (forced == 0 && shaExtensionsAvailable()) return sha1ShaExtensionsBlocks;
#elif defined(__aarch64__)
    if (forced == 0 && shaExtensionsAvailable()) return sha1ArmBlocks;
#endif
    return portableBlocks;
}

}  // namespace

void sha1ForcePortable(bool portable) {
    portableForced.store(portable ? 1 : 0, std::memory_order_relaxed);
}

bool sha1UsesShaExtensions() {
    return blockFunction() != portableBlocks;
}

void sha1Init(Sha1Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
    context->count[0] = 0;
    context->count[1] = 0;
}

void sha1Transform(Sha1Context* context, unsigned char block[64]) {
    portableTransform(context->state, block);
}

void sha1Update(Sha1Context* context, const unsigned char* data, uint32_t length) {
    // An empty update may come with no data at all; memcpy must not see it.
    if (length == 0) return;
    uint32_t waiting = (context->count[0] >> 3) & 63;
    uint32_t bits = length << 3;
    context->count[0] += bits;
    if (context->count[0] < bits) context->count[1]++;
    context->count[1] += length >> 29;

    uint32_t used = 0;
    if (waiting + length >= 64) {
        used = 64 - waiting;
        std::memcpy(context->buffer + waiting, data, used);
        BlockFunction blocks = blockFunction();
        blocks(context->state, context->buffer, 1);
        // Whole blocks are hashed where they lie, all in one call.
        uint32_t whole = (length - used) / 64;
        blocks(context->state, data + used, whole);
        used += whole * 64;
        waiting = 0;
    }
    std::memcpy(context->buffer + waiting, data + used, length - used);
}

void sha1Final(unsigned char digest[20], Sha1Context* context) {
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) {
        uint32_t word = context->count[i < 4 ? 1 : 0];
        length[i] = static_cast<unsigned char>(word >> ((3 - (i & 3)) * 8));
    }

    unsigned char pad = 0x80;
    sha1Update(context, &pad, 1);
    while ((context->count[0] & 0x1F8) != 0x1C0) {
        pad = 0x00;
        sha1Update(context, &pad, 1);
    }
    // Completes the last block.
    sha1Update(context, length, 8);

    for (int i = 0; i < 20; ++i) {
        digest[i] = static_cast<unsigned char>(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    }

    wipe(context->buffer, sizeof context->buffer);
    wipe(context->state, sizeof context->state);
    wipe(context->count, sizeof context->count);
    wipe(length, sizeof length);
}

std::string sha1OfFile(const char* path) {
    FileOwner owner(openFile(path, "rb"));
    if (!owner) return "";
    FILE* file = owner.get();

    // On the heap: the piece is large for a thread's stack.
    std::unique_ptr<unsigned char[]> chunk(new (std::nothrow) unsigned char[kReadChunk]);
    if (!chunk) return "";

    Sha1Context context;
    sha1Init(&context);
    while (!feof(file) && !ferror(file)) {
        size_t got = fread(chunk.get(), 1, kReadChunk, file);
        sha1Update(&context, chunk.get(), static_cast<uint32_t>(got));
    }
    // A digest over a truncated read would look like a valid, wrong digest of
    // the package; an empty result fails every comparison instead.
    bool readFailed = ferror(file) != 0;

    std::string digest = finishDigestText(&context);
    owner.reset();
    return readFailed ? "" : digest;
}

std::string finishDigestText(Sha1Context* context) {
    unsigned char digest[20];
    sha1Final(digest, context);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 15];
    }
    return text;
}
