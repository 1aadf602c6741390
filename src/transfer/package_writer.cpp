#include "transfer/package_writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/positional_files.h"

namespace {

// Four buffers of libcurl's receive size, 256 KiB: a write call and a
// hashing pass each cost little beside their bytes, and the service's memory
// grows by 1 MiB only; the transfer waits only when the disk or the hashing
// falls 768 KiB behind. Buffers of 1 MiB were no faster. Several
// connections share them: a callback of another connection than the last
// starts a buffer of its own.
constexpr size_t kBufferCount = 4;
constexpr size_t kBufferSize = 256 * 1024;
// Every 8 MiB the disk is asked to start writing what it has, so that the
// final sync of a large package finds little left to do.
constexpr uint64_t kWritebackInterval = 8u << 20;

// Records [start, end) as written beyond the prefix, joined to its
// neighbours. False when it overlaps bytes already written.
bool noteAhead(PackageWriter* writer, uint64_t start, uint64_t end) {
    auto& ahead = writer->ahead;
    auto next = ahead.lower_bound(start);
    if (next != ahead.end() && next->first < end) return false;
    if (next != ahead.begin()) {
        auto before = std::prev(next);
        if (before->second > start) return false;
        if (before->second == start) {
            start = before->first;
            ahead.erase(before);
        }
    }
    if (next != ahead.end() && next->first == end) {
        end = next->second;
        ahead.erase(next);
    }
    ahead[start] = end;
    return true;
}

// Hashes what lies written right after the prefix, reading it back from the
// file. Only the thread calls this.
bool catchUp(PackageWriter* writer) {
    auto first = writer->ahead.begin();
    if (first == writer->ahead.end() || first->first != writer->digested) return true;
    uint64_t end = first->second;
    writer->ahead.erase(first);
    // Only a package fetched in ranges needs it.
    if (writer->readBack.empty()) writer->readBack.resize(kBufferSize);
    while (writer->digested < end) {
        size_t take = static_cast<size_t>(
            std::min<uint64_t>(writer->readBack.size(), end - writer->digested));
        if (!readFileAt(writer->file, writer->digested, writer->readBack.data(), take).ok())
            return false;
        sha1Update(&writer->digest, writer->readBack.data(), static_cast<uint32_t>(take));
        writer->digested += take;
    }
    return true;
}

// Writes one buffer where it belongs and hashes what it adds to the prefix.
bool writeBuffer(PackageWriter* writer, unsigned char* bytes, uint64_t offset, size_t size) {
    if (offset < writer->digested) return false;
    if (!writeFileAt(writer->file, offset, bytes, size).ok()) return false;
    writer->sinceWriteback += size;
    if (writer->sinceWriteback >= kWritebackInterval) {
        if (!startWriteback(writer->file).ok()) return false;
        writer->sinceWriteback = 0;
    }
    if (offset != writer->digested) return noteAhead(writer, offset, offset + size);
    sha1Update(&writer->digest, bytes, static_cast<uint32_t>(size));
    writer->digested += size;
    return catchUp(writer);
}

void runWriter(PackageWriter* writer) {
    std::unique_lock<std::mutex> guard(writer->lock);
    for (;;) {
        writer->changed.wait(guard, [&] { return !writer->ready.empty() || writer->stopping; });
        if (writer->ready.empty()) return;
        size_t index = writer->ready.front();
        writer->ready.erase(writer->ready.begin());
        writer->busy = true;
        bool skip = writer->failed;
        guard.unlock();

        bool ok = skip || writeBuffer(writer, writer->buffers[index].data(), writer->offsets[index],
                                      writer->sizes[index]);

        guard.lock();
        if (!ok) writer->failed = true;
        writer->busy = false;
        writer->sizes[index] = 0;
        writer->spare.push_back(index);
        writer->changed.notify_all();
    }
}

// Queues the buffer being filled, if it holds anything. The lock is held.
void submitFilling(PackageWriter* writer) {
    if (writer->filling == SIZE_MAX) return;
    if (writer->sizes[writer->filling] == 0) {
        writer->spare.push_back(writer->filling);
    } else {
        writer->ready.push_back(writer->filling);
        writer->changed.notify_all();
    }
    writer->filling = SIZE_MAX;
}

void stopWorker(PackageWriter* writer) {
    if (!writer->worker.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(writer->lock);
        submitFilling(writer);
        writer->stopping = true;
        writer->changed.notify_all();
    }
    writer->worker.join();
}

void digestText(const Sha1Context& context, char hexDigest[41]) {
    Sha1Context copy = context;
    std::string text = finishDigestText(&copy);
    memcpy(hexDigest, text.c_str(), text.size() + 1);
}

}  // namespace

PackageWriter::~PackageWriter() {
    stopWorker(this);
}

bool startPackageWriter(PackageWriter* writer, FILE* file, int* error) {
    writer->file = file;
    sha1Init(&writer->digest);
    writer->digested = 0;
    writer->ahead.clear();
    writer->buffers.assign(kBufferCount, std::vector<unsigned char>(kBufferSize));
    writer->readBack.clear();
    writer->offsets.assign(kBufferCount, 0);
    writer->sizes.assign(kBufferCount, 0);
    writer->spare.clear();
    for (size_t i = 0; i < kBufferCount; ++i) writer->spare.push_back(i);
    try {
        writer->worker = std::thread(runWriter, writer);
    } catch (const std::system_error& failure) {
        *error = failure.code().value();
        return false;
    }
    return true;
}

bool appendToPackage(PackageWriter* writer, uint64_t offset, const char* data, size_t size) {
    std::unique_lock<std::mutex> guard(writer->lock);
    // Bytes of another place start a buffer of their own.
    if (writer->filling != SIZE_MAX &&
        writer->offsets[writer->filling] + writer->sizes[writer->filling] != offset) {
        submitFilling(writer);
    }
    while (size > 0) {
        if (writer->failed) return false;
        if (writer->filling == SIZE_MAX) {
            writer->changed.wait(guard, [&] { return !writer->spare.empty() || writer->failed; });
            if (writer->failed) return false;
            writer->filling = writer->spare.back();
            writer->spare.pop_back();
            writer->offsets[writer->filling] = offset;
        }
        size_t& used = writer->sizes[writer->filling];
        size_t take = std::min(size, kBufferSize - used);
        // The buffer being filled is this thread's alone: copied unlocked.
        guard.unlock();
        std::memcpy(writer->buffers[writer->filling].data() + used, data, take);
        guard.lock();
        used += take;
        data += take;
        offset += take;
        size -= take;
        if (used == kBufferSize) submitFilling(writer);
    }
    return !writer->failed;
}

bool drainPackageWriter(PackageWriter* writer) {
    std::unique_lock<std::mutex> guard(writer->lock);
    submitFilling(writer);
    writer->changed.wait(guard, [&] { return writer->ready.empty() && !writer->busy; });
    return !writer->failed;
}

uint64_t digestOfPrefix(PackageWriter* writer, char hexDigest[41]) {
    std::lock_guard<std::mutex> guard(writer->lock);
    digestText(writer->digest, hexDigest);
    return writer->digested;
}

bool restartPackage(PackageWriter* writer, FILE* file) {
    std::lock_guard<std::mutex> guard(writer->lock);
    bool drained = writer->ready.empty() && !writer->busy &&
                   (writer->filling == SIZE_MAX || writer->sizes[writer->filling] == 0);
    if (!drained) return false;
    writer->file = file;
    writer->digested = 0;
    writer->ahead.clear();
    writer->sinceWriteback = 0;
    sha1Init(&writer->digest);
    return true;
}

bool finishPackageWriter(PackageWriter* writer, char hexDigest[41], uint64_t* length) {
    stopWorker(writer);
    digestText(writer->digest, hexDigest);
    *length = writer->digested;
    return !writer->failed;
}
