/*
 * Builds repeatable test bytes, hashes bytes and lists directory trees, so that tests can compare
 * contents and names exactly.
 */
#include "support/package_data.h"

#include <openssl/evp.h>

#include <filesystem>

namespace testsupport {

std::string sha1Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0x3f becomes "3f".
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

std::string patternedBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Six bits from above the low sixteen give values 32 to 95; seed 1 steps to 1103527590,
        // whose byte is 38.
        bytes[i] = static_cast<char>((seed >> 16) % 64 + 32);
    }
    return bytes;
}

std::set<std::string> namesIn(const std::string& directory) {
    namespace fs = std::filesystem;
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(directory)) {
        // A file b in directory a yields both "a" and "a/b".
        names.insert(fs::relative(item.path(), directory).string());
    }
    return names;
}

}  // namespace testsupport
