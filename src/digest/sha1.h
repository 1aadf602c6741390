#pragma once
// SHA-1 (FIPS 180-1) of a file, and the streaming digest underneath.

#include <cstdint>
#include <string>

struct Sha1Context {
    uint32_t state[5];
    uint32_t count[2];  // message length in bits: low word, high word
    unsigned char buffer[64];
};

void sha1Init(Sha1Context* context);
// Whole 64-byte blocks of `data` are hashed where they lie; `data` is only
// read.
void sha1Update(Sha1Context* context, const unsigned char* data, uint32_t length);
void sha1Final(unsigned char digest[20], Sha1Context* context);
// Finishes `context` into the digest's text form: 40 lower-case hexadecimal
// digits.
std::string finishDigestText(Sha1Context* context);
// Folds one block into the state with the portable code, in place: the
// block is left holding its last 16 schedule words. sha1Update never uses
// it: its forms read the caller's data without writing it.
void sha1Transform(Sha1Context* context, unsigned char block[64]);

// The block function uses the CPU's SHA instructions where it has them (the
// SHA extensions on x86-64, the cryptographic extension's SHA-1 instructions
// on arm64), the portable code otherwise; both give the same digests. Forcing the portable code
// (also done by VORNICK_SHA1_PORTABLE=1 in the environment, read at the first use) serves tests and
// speed comparisons; false goes back to the CPU's choice.
void sha1ForcePortable(bool portable);
// True when the SHA instructions are in use now.
bool sha1UsesShaExtensions();

// 40 lower-case hexadecimal digits, or "" when the file cannot be opened or
// read.
std::string sha1OfFile(const char* path);
