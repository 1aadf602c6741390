#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t kCopyChunk = 65536;

FileResult resultOf(int number) {
    FileResult result;
    result.number = number;
    switch (number) {
        case 0:
            result.error = FileError::None;
            break;
        case ENOENT:
            result.error = FileError::NotFound;
            break;
        case EEXIST:
            result.error = FileError::Exists;
            break;
        case EXDEV:
            result.error = FileError::CrossDevice;
            break;
        default:
            result.error = FileError::Other;
            break;
    }
    return result;
}

// 0 when the call succeeded, else its errno.
int numberOf(int callResult) {
    return callResult == 0 ? 0 : errno;
}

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
    if (unlink(source) != 0) return errno;
    return 0;
}

}  // namespace

FileResult notFoundResult() {
    return resultOf(ENOENT);
}

FILE* openFile(const char* path, const char* mode) {
    std::string withCloseOnExec = mode;
    withCloseOnExec += 'e';
    return fopen(path, withCloseOnExec.c_str());
}

FILE* openFileUtf8(const char* path, const char* mode) {
    return openFile(path, mode);
}

bool changeDirectory(const char* path) {
    return chdir(path) == 0;
}

bool currentDirectory(char* out, size_t capacity) {
    return getcwd(out, capacity) != nullptr;
}

bool currentDirectory(std::string& out) {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return false;
        buffer.resize(buffer.size() * 2);
    }
    out = buffer.data();
    return true;
}

FileResult makeDirectory(const char* path) {
    return resultOf(numberOf(mkdir(path, 0755)));
}

FileResult setMode(const char* path, unsigned mode) {
    return resultOf(numberOf(chmod(path, static_cast<mode_t>(mode))));
}

FileResult removeFile(const char* path) {
    return resultOf(numberOf(unlink(path)));
}

FileResult removeFileUtf8(const char* path) {
    return removeFile(path);
}

FileResult moveFile(const char* source, const char* destination) {
    if (rename(source, destination) == 0) return FileResult{};
    if (errno != EXDEV) return resultOf(errno);
    return resultOf(copyAcrossFileSystems(source, destination));
}
