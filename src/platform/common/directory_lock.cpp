#include "platform/directory_lock.h"

#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace {

// The directories locked for the run: never closed, so the system drops
// their locks only with the process, and still reachable, so that nothing
// reads them as leaked.
struct RunLocks {
    std::mutex mutex;
    std::vector<LockedDirectory*> held;
};

}  // namespace

FileResult lockDirectoryForRun(const char* path, bool* held) {
    *held = false;
    LockedDirectoryOwner directory;
    FileResult opened = openDirectoryToLock(path, &directory);
    if (!opened.ok()) return opened;
    FileResult locked = lockOpenedDirectory(*directory, held);
    if (locked.ok() && *held) {
        RunLocks& locks = lifetimeState<RunLocks>();
        std::lock_guard<std::mutex> guard(locks.mutex);
        locks.held.push_back(directory.release());
    }
    return locked;
}
