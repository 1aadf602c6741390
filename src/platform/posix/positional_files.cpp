#include "platform/positional_files.h"

#include <unistd.h>

#include <cerrno>

#include "platform/common/file_result.h"

FileResult writeFileAt(FILE* file, uint64_t offset, const void* bytes, size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t done = pwrite(fileno(file), next, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return fileResultOf(done < 0 ? errno : EIO);
        next += done;
        offset += static_cast<uint64_t>(done);
        size -= static_cast<size_t>(done);
    }
    return FileResult{};
}

FileResult readFileAt(FILE* file, uint64_t offset, void* bytes, size_t size) {
    char* next = static_cast<char*>(bytes);
    while (size > 0) {
        ssize_t done = pread(fileno(file), next, size, static_cast<off_t>(offset));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return fileResultOf(done < 0 ? errno : EIO);
        next += done;
        offset += static_cast<uint64_t>(done);
        size -= static_cast<size_t>(done);
    }
    return FileResult{};
}
