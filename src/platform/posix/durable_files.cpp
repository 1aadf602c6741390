#include "platform/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/file_result.h"

FileResult syncDirectory(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fileResultOf(errno);
    int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return fileResultOf(error);
}

FileResult makeOpenDirectory(const char* path) {
    if (mkdir(path, 0755) != 0) return fileResultOf(errno);
    // The umask took bits away from the mode given to mkdir; the directory
    // just made is opened without following a link (something could have
    // taken its name in between) and given the whole mode.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fileResultOf(errno);
    int error = fchmod(fd, 0755) == 0 ? 0 : errno;
    close(fd);
    return fileResultOf(error);
}

FileResult fileSystemOf(const char* path, uint64_t* id) {
    struct stat info;
    if (stat(path, &info) != 0) return fileResultOf(errno);
    *id = static_cast<uint64_t>(info.st_dev);
    return FileResult{};
}
