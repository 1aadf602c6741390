#include "platform/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/common/file_result.h"

FileResult lockDirectoryForRun(const char* path, bool* held) {
    *held = false;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fileResultOf(errno);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? FileResult{} : fileResultOf(error);
    }
    // The descriptor stays open, and so the lock held, until the process
    // ends: nothing closes it, not even a destructor at exit while the
    // command thread may still be installing. Close-on-exec keeps it out of
    // the managed processes, which would otherwise hold it after the service.
    *held = true;
    return FileResult{};
}
