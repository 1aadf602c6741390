#pragma once
// Zip packages for tests, built with libzip, and byte patches that make one
// entry of a built archive unreadable.

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
    std::string name;        // stored as given: "../x.bin", "/x.bin" and "" included
    std::string data = {};   // ignored for directories
    bool directory = false;  // added as a directory entry; the name gets its '/'
    bool deflate = false;    // deflated, else stored
};

// The bytes of an archive holding `entries` in this order (index order).
std::string buildZip(const std::vector<ZipEntry>& entries);

// Sets the compression method of entry `name` to 6 (implode) in both its
// central directory record and its local header. The archive still opens,
// but the library cannot decompress that method, so opening the entry for
// reading fails.
std::string withUnsupportedMethod(std::string zip, const std::string& name);

// Flips one byte of the stored data of entry `name`: the archive and the
// entry open, but reading ends in a CRC error after all bytes were read.
// The entry must be stored, not deflated, and at least one byte long.
std::string withCorruptData(std::string zip, const std::string& name);

// Sets the declared decompressed size of entry `name` to `size` in both its
// central directory record and its local header, leaving its data alone: a
// size header that lies about how much the entry inflates to.
std::string withDeclaredSize(std::string zip, const std::string& name, uint32_t size);

}  // namespace testsupport
