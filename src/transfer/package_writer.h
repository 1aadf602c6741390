#pragma once
// Writing a package's bytes to its file while they arrive, with the SHA-1 of
// the package computed on the way: the digest is known when the transfer
// ends, and the package is not read back to be hashed.
//
// The bytes are copied into a few buffers, each holding bytes of one place
// in the package, that a thread of its own writes at their offsets and then
// hashes, while the transfer's thread goes on receiving; the transfer is
// slowed only when every buffer waits. The digest runs over the contiguous
// prefix of the package: bytes that land beyond it (another range's) stay
// in the file only, and are read back from it, usually from the page
// cache, once the prefix reaches them. So the memory held is the buffers
// and one read-back buffer, however far ahead other ranges run.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "digest/sha1.h"

struct PackageWriter {
    FILE* file = nullptr;  // not owned
    Sha1Context digest{};
    uint64_t digested = 0;  // the prefix [0, digested) is written and hashed
    // Written ranges beyond the prefix, not yet hashed: start -> end.
    std::map<uint64_t, uint64_t> ahead;

    std::vector<std::vector<unsigned char>> buffers;
    std::vector<unsigned char> readBack;  // the thread's, for bytes hashed from the file
    std::vector<uint64_t> offsets;        // where each buffer's bytes belong in the package
    std::vector<size_t> sizes;            // bytes held by each buffer
    std::vector<size_t> ready;            // buffers to be written, in order
    std::vector<size_t> spare;            // buffers free to be filled
    size_t filling = SIZE_MAX;            // the buffer being filled, SIZE_MAX when none
    bool busy = false;                    // the thread holds a buffer right now
    bool failed = false;                  // a write failed: nothing more is written
    bool stopping = false;                // the thread ends once `ready` is empty
    uint64_t sinceWriteback = 0;          // bytes written since the disk was last asked to write
    std::mutex lock;
    std::condition_variable changed;
    std::thread worker;

    PackageWriter() = default;
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;
    ~PackageWriter();
};

// Starts the thread that writes into `file`. False when it cannot be
// started, with the system's error number in `*error`.
bool startPackageWriter(PackageWriter* writer, FILE* file, int* error);
// Hands over `size` bytes that belong at `offset` of the package; they are
// copied. False once a write has failed. Bytes are handed over once: a byte
// handed over twice, or one below the hashed prefix, fails the package.
bool appendToPackage(PackageWriter* writer, uint64_t offset, const char* data, size_t size);
// Waits until every byte handed over is written and, as far as the prefix
// is contiguous, hashed. False when a write failed.
bool drainPackageWriter(PackageWriter* writer);
// After a drain: how long the contiguous prefix is, and its digest as 40
// lower-case hexadecimal digits. The writer goes on.
uint64_t digestOfPrefix(PackageWriter* writer, char hexDigest[41]);
// After a drain: the bytes from now on go to `file` (the package begun
// anew) and the digest starts again from the empty message. False, with
// nothing changed, when bytes handed over are still unwritten: they would
// go to the new file and into the new digest. The caller drains first,
// since it may close the old file only once the writer is done with it.
[[nodiscard]] bool restartPackage(PackageWriter* writer, FILE* file);
// Drains, ends the thread and gives the digest of the contiguous prefix,
// as 40 lower-case hexadecimal digits, and its length in `*length`. False
// when a write failed. The file is left open and unsynced.
bool finishPackageWriter(PackageWriter* writer, char hexDigest[41], uint64_t* length);
