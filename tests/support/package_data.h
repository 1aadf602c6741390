#pragma once
// Package contents for download and installation tests.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace testsupport {

// The SHA-1 of `bytes` as 40 lower-case hexadecimal digits, computed by
// OpenSSL: the oracle the service's own digest is held against.
std::string sha1Hex(const std::string& bytes);

// Repeatable bytes that deflate does not shrink to nothing, so a large entry
// really takes many reads.
std::string patternedBytes(size_t size, uint32_t seed);

// Every file and directory below `directory`, relative to it.
std::set<std::string> namesIn(const std::string& directory);

}  // namespace testsupport
