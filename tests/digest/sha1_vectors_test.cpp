// SHA-1 against the standard's own examples, in both block forms. Needs no
// reference library, so it runs on every platform.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "digest/sha1.h"

namespace {

std::string hexDigest(std::string message, size_t piece) {
    Sha1Context context;
    sha1Init(&context);
    for (size_t at = 0; at < message.size(); at += piece) {
        size_t length = std::min(message.size() - at, piece);
        sha1Update(&context, reinterpret_cast<const unsigned char*>(message.data()) + at,
                   static_cast<uint32_t>(length));
    }
    unsigned char digest[20];
    sha1Final(digest, &context);
    char text[41];
    for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

TEST(Sha1Vectors, TheStandardsExamplesInBothFormsAndAnyPieces) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (bool portable : {true, false}) {
        sha1ForcePortable(portable);
        for (const Case& c : cases) {
            for (size_t piece :
                 {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, size_t{1000000}}) {
                EXPECT_EQ(hexDigest(c.message, piece), c.digest)
                    << (portable ? "portable" : "fastest") << " form, " << c.message.size()
                    << " bytes in pieces of " << piece;
            }
        }
    }
    sha1ForcePortable(false);
}

}  // namespace
