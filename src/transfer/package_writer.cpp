#include "transfer/package_writer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace {

// Four buffers of libcurl's receive size, 256 KiB: a write call and a
// hashing pass each cost little beside their bytes, and the service's memory
// grows by 1 MiB only; the transfer waits only when the disk or the hashing
// falls 768 KiB behind. Buffers of 1 MiB were no faster.
constexpr size_t kBufferCount = 4;
constexpr size_t kBufferSize = 256 * 1024;
// Every 8 MiB the disk is asked to start writing what it has, so that the
// final sync of a large package finds little left to do.
constexpr uint64_t kWritebackInterval = 8u << 20;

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

        unsigned char* bytes = writer->buffers[index].data();
        size_t size = writer->sizes[index];
        bool ok = true;
        if (!skip) {
            ok = std::fwrite(bytes, 1, size, writer->file) == size;
            writer->sinceWriteback += size;
            if (ok && writer->sinceWriteback >= kWritebackInterval) {
                ok = startWriteback(writer->file).ok();
                writer->sinceWriteback = 0;
            }
            if (ok) sha1Update(&writer->digest, bytes, static_cast<uint32_t>(size));
        }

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

}  // namespace

PackageWriter::~PackageWriter() {
    stopWorker(this);
}

bool startPackageWriter(PackageWriter* writer, FILE* file) {
    writer->file = file;
    sha1Init(&writer->digest);
    writer->buffers.assign(kBufferCount, std::vector<unsigned char>(kBufferSize));
    writer->sizes.assign(kBufferCount, 0);
    writer->spare.clear();
    for (size_t i = 0; i < kBufferCount; ++i) writer->spare.push_back(i);
    try {
        writer->worker = std::thread(runWriter, writer);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool appendToPackage(PackageWriter* writer, const char* data, size_t size) {
    std::unique_lock<std::mutex> guard(writer->lock);
    while (size > 0) {
        if (writer->failed) return false;
        if (writer->filling == SIZE_MAX) {
            writer->changed.wait(guard, [&] { return !writer->spare.empty() || writer->failed; });
            if (writer->failed) return false;
            writer->filling = writer->spare.back();
            writer->spare.pop_back();
        }
        size_t& used = writer->sizes[writer->filling];
        size_t take = std::min(size, kBufferSize - used);
        // The buffer being filled is this thread's alone: copied unlocked.
        guard.unlock();
        std::memcpy(writer->buffers[writer->filling].data() + used, data, take);
        guard.lock();
        used += take;
        writer->written += take;
        data += take;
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

bool restartPackage(PackageWriter* writer, FILE* file) {
    std::lock_guard<std::mutex> guard(writer->lock);
    bool drained = writer->ready.empty() && !writer->busy &&
                   (writer->filling == SIZE_MAX || writer->sizes[writer->filling] == 0);
    if (!drained) return false;
    writer->file = file;
    writer->written = 0;
    writer->sinceWriteback = 0;
    sha1Init(&writer->digest);
    return true;
}

bool finishPackageWriter(PackageWriter* writer, char hexDigest[41]) {
    stopWorker(writer);
    std::string digest = finishDigestText(&writer->digest);
    memcpy(hexDigest, digest.c_str(), digest.size() + 1);
    return !writer->failed;
}
