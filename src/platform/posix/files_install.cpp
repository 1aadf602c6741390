// The file calls of a staged extraction: directories, their listings and
// kinds, free space, and the writes that make a file durable.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/common/file_result.h"
#include "platform/files.h"

namespace {

// Removes `name` below the directory `parentFd` and everything inside it,
// without following a symbolic link and without entering a directory on
// another device than `device`. Goes on after a failure; gives the first.
int removeTreeAt(int parentFd, const char* name, dev_t device) {
    struct stat info;
    if (fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(info.st_mode)) return unlinkat(parentFd, name, 0) == 0 ? 0 : errno;
    if (info.st_dev != device) return EXDEV;

    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        int error = errno;
        ::close(fd);
        return error;
    }
    int error = 0;
    while (dirent* entry = readdir(directory)) {
        std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        int childError = removeTreeAt(dirfd(directory), child.c_str(), device);
        if (error == 0) error = childError;
    }
    closedir(directory);
    if (unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

FileResult makeDirectoryUtf8(const char* path) {
    return fileResultOf(errnoOfCall(mkdir(path, 0755)));
}

FileResult removeDirectory(const char* path) {
    return fileResultOf(errnoOfCall(rmdir(path)));
}

FileResult removeTree(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0) return fileResultOf(errno == ENOENT ? 0 : errno);
    return fileResultOf(removeTreeAt(AT_FDCWD, path, info.st_dev));
}

FileResult listDirectory(const char* path, std::vector<std::string>* names) {
    DIR* directory = opendir(path);
    if (directory == nullptr) return fileResultOf(errno);
    names->clear();
    errno = 0;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    int error = errno;
    closedir(directory);
    return fileResultOf(error);
}

FileResult pathKind(const char* path, bool followLinks, FileKind* kind) {
    struct stat info;
    int result = followLinks ? stat(path, &info) : lstat(path, &info);
    if (result != 0) {
        *kind = FileKind::Missing;
        return fileResultOf(errno == ENOENT ? 0 : errno);
    }
    if (S_ISDIR(info.st_mode)) {
        *kind = FileKind::Directory;
    } else if (S_ISLNK(info.st_mode)) {
        *kind = FileKind::Link;
    } else {
        *kind = FileKind::File;
    }
    return FileResult{};
}

FileResult isSameFile(const char* first, const char* second, bool* same) {
    *same = false;
    struct stat one, other;
    if (stat(first, &one) != 0 || stat(second, &other) != 0) return fileResultOf(errno);
    *same = one.st_dev == other.st_dev && one.st_ino == other.st_ino;
    return FileResult{};
}

FileResult freeSpaceBytes(const char* path, uint64_t* out) {
    struct statvfs info;
    if (statvfs(path, &info) != 0) return fileResultOf(errno);
    *out = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
    return FileResult{};
}

FileResult flushToDisk(FILE* file) {
    if (fflush(file) != 0) return fileResultOf(errno);
    return fileResultOf(errnoOfCall(fsync(fileno(file))));
}

FileResult startWriteback(FILE* file) {
    if (fflush(file) != 0) return fileResultOf(errno);
#ifdef __linux__
    // Only starts the writes of the dirty pages, whole file; waits for
    // nothing unless the device's queue is full. Its result is advice only:
    // the flushToDisk that ends the file reports what went wrong.
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return FileResult{};
}

FileResult renameReplacing(const char* source, const char* destination) {
    return fileResultOf(errnoOfCall(rename(source, destination)));
}
