#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/common/file_result.h"
#include "platform/text_encoding.h"

namespace {

constexpr size_t kCopyChunk = 65536;

// Owns a descriptor; close() reports the error of a deferred write.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

int copyContents(int from, int to) {
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
        ssize_t got = read(from, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        if (int error = writeAll(to, chunk.data(), static_cast<size_t>(got))) return error;
    }
}

// "<directory>/.vornick-move.XXXXXX" for the destination "<directory>/<name>":
// a short name of its own, so that a destination name near the file system's
// limit still has room for a temporary beside it.
std::string temporaryNameBeside(const std::string& destination) {
    size_t slash = destination.rfind('/');
    std::string directory = slash == std::string::npos ? "./" : destination.substr(0, slash + 1);
    return directory + ".vornick-move.XXXXXX";
}

// rename() cannot cross file systems. The copy goes into the destination's
// own directory first, so that the final rename is atomic there: the
// destination is either the old file or the whole new one, never a part.
int copyAcrossFileSystems(const char* source, const char* destination) {
    Descriptor from(open(source, O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) return errno;
    struct stat info;
    if (fstat(from.get(), &info) != 0) return errno;

    std::string temporary = temporaryNameBeside(destination);
    Descriptor to(mkostemp(temporary.data(), O_CLOEXEC));
    if (to.get() < 0) return errno;

    int error = copyContents(from.get(), to.get());
    // The moved file keeps the permission bits it had, as a rename would.
    if (error == 0 && fchmod(to.get(), info.st_mode & 07777) != 0) error = errno;
    if (error == 0 && fsync(to.get()) != 0) error = errno;
    if (to.close() != 0 && error == 0) error = errno;
    if (error == 0 && rename(temporary.c_str(), destination) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    // The copy stands complete under the destination's name: the move has
    // happened. A source that cannot be deleted is left for the caller.
    unlink(source);
    return 0;
}

}  // namespace

FileResult notFoundResult() {
    return fileResultOf(ENOENT);
}

FILE* openFile(const char* path, const char* mode) {
    std::string withCloseOnExec = mode;
    withCloseOnExec += 'e';
    return fopen(path, withCloseOnExec.c_str());
}

// Both readers go straight to the descriptor: they run at every version
// request, and stdio's buffer and extra reads would cost more than the read.
long readFileStartUtf8(const char* path, char* buffer, size_t capacity) {
    Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return -1;
    size_t held = 0;
    while (held < capacity) {
        ssize_t got = read(file.get(), buffer + held, capacity - held);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        held += static_cast<size_t>(got);
    }
    return static_cast<long>(held);
}

bool readWholeFile(const char* path, std::string* contents, FileResult* failure) {
    auto fail = [failure](int number) {
        if (failure != nullptr) *failure = fileResultOf(number);
        return false;
    };
    Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail(errno);
    struct stat info;
    if (fstat(file.get(), &info) != 0) return fail(errno);
    // One byte more than the size: a read that fills it shows the file grew,
    // and the loop reads on to the end.
    size_t expected = S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) + 1 : 4096;
    contents->clear();
    std::vector<char> chunk(expected);
    for (;;) {
        ssize_t got = read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        contents->append(chunk.data(), static_cast<size_t>(got));
        if (got == 0 || (S_ISREG(info.st_mode) && static_cast<size_t>(got) < chunk.size())) {
            return true;
        }
    }
}

FileResult changeDirectory(const char* path) {
    return fileResultOf(errnoOfCall(chdir(path)));
}

bool currentDirectory(std::string* out) {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return false;
        buffer.resize(buffer.size() * 2);
    }
    *out = buffer.data();
    return true;
}

FileResult removeFile(const char* path) {
    return fileResultOf(errnoOfCall(unlink(path)));
}

FileResult moveFile(const char* source, const char* destination) {
    if (rename(source, destination) == 0) return FileResult{};
    if (errno != EXDEV) return fileResultOf(errno);
    return fileResultOf(copyAcrossFileSystems(source, destination));
}

// Text on this system is UTF-8: it has no other code page to read a file in.
bool legacyCodePageToUtf8(std::string_view, std::string&) {
    return false;
}
