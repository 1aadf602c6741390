#pragma once
// Writing a package's bytes to its file while they arrive, with the SHA-1 of
// exactly those bytes computed on the way: the digest is known when the
// transfer ends, and the package is never read back to be hashed.
//
// The bytes are copied into a few buffers that a thread of its own
// writes and then hashes, in order, while the transfer's thread goes on
// receiving; the transfer is slowed only when every buffer waits.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "digest/sha1.h"

struct PackageWriter {
    FILE* file = nullptr;  // not owned
    Sha1Context digest{};
    uint64_t written = 0;  // bytes handed in since the start or the last restart

    std::vector<std::vector<unsigned char>> buffers;
    std::vector<size_t> sizes;    // bytes held by each buffer
    std::vector<size_t> ready;    // buffers to be written, in order
    std::vector<size_t> spare;    // buffers free to be filled
    size_t filling = SIZE_MAX;    // the buffer being filled, SIZE_MAX when none
    bool busy = false;            // the thread holds a buffer right now
    bool failed = false;          // a write failed: nothing more is written
    bool stopping = false;        // the thread ends once `ready` is empty
    uint64_t sinceWriteback = 0;  // bytes written since the disk was last asked to write
    std::mutex lock;
    std::condition_variable changed;
    std::thread worker;

    PackageWriter() = default;
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;
    ~PackageWriter();
};

// Starts the thread that writes into `file`. False when it cannot be started.
bool startPackageWriter(PackageWriter* writer, FILE* file);
// Hands `size` bytes over; they are copied. False once a write has failed.
bool appendToPackage(PackageWriter* writer, const char* data, size_t size);
// Waits until every byte handed over is written and hashed. False when a
// write failed.
bool drainPackageWriter(PackageWriter* writer);
// After a drain: the bytes from now on go to `file` (the package begun
// anew) and the digest starts again from the empty message. False, with
// nothing changed, when bytes handed over are still unwritten: they would
// go to the new file and into the new digest. The caller drains first,
// since it may close the old file only once the writer is done with it.
[[nodiscard]] bool restartPackage(PackageWriter* writer, FILE* file);
// Drains, ends the thread and gives the digest of every byte written since
// the start or the last restart, as 40 lower-case hexadecimal digits. False
// when a write failed. The file is left open and unsynced.
bool finishPackageWriter(PackageWriter* writer, char hexDigest[41]);
