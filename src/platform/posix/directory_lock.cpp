#include "platform/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/common/file_result.h"

struct LockedDirectory {
    // Close-on-exec keeps it out of the managed processes, which would
    // otherwise hold the lock after the service.
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;  // what directoryPath gives
};

void LockedDirectoryCloser::operator()(LockedDirectory* directory) const {
    // Closing the descriptor drops the lock.
    if (directory->fd >= 0) close(directory->fd);
    delete directory;
}

FileResult openDirectoryToLock(const char* path, LockedDirectoryOwner* directory) {
    directory->reset();
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fileResultOf(errno);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        return fileResultOf(error);
    }
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    struct stat ownInfo;
    bool viaDescriptor = stat(own.c_str(), &ownInfo) == 0 && ownInfo.st_dev == info.st_dev &&
                         ownInfo.st_ino == info.st_ino;
    directory->reset(
        new LockedDirectory{fd, info.st_dev, info.st_ino, viaDescriptor ? own : std::string(path)});
    return FileResult{};
}

FileResult lockOpenedDirectory(LockedDirectory& directory, bool* held) {
    *held = false;
    while (flock(directory.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? FileResult{} : fileResultOf(errno);
    }
    *held = true;
    return FileResult{};
}

bool isSameDirectory(const LockedDirectory& first, const LockedDirectory& second) {
    return first.device == second.device && first.inode == second.inode;
}

bool pathNamesDirectory(const char* path, const LockedDirectory& directory) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == directory.device &&
           info.st_ino == directory.inode;
}

std::string directoryPath(const LockedDirectory& directory) {
    return directory.path;
}
