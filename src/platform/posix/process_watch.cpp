// Managed processes that end by themselves: seen without being reaped, so
// that their pids stay theirs until their slots are stopped.

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "platform/process.h"
#include "platform/thread.h"

bool processHasEnded(const ProcessHandle& process, int* exitStatus, int* signal) {
    if (process.processId == 0) return false;
    siginfo_t info{};
    // WNOWAIT: looked at, not reaped, so the pid stays ours until the stop.
    if (waitid(P_PID, static_cast<id_t>(process.processId), &info, WEXITED | WNOHANG | WNOWAIT) !=
        0) {
        return false;
    }
    if (info.si_pid == 0) return false;
    *exitStatus = info.si_code == CLD_EXITED ? info.si_status : -1;
    *signal = info.si_code == CLD_EXITED ? 0 : info.si_status;
    return true;
}

namespace {

struct WatchTarget {
    ProcessEndedFunction onEnded;
    void* userData;
};

void runWatch(void* target) {
    WatchTarget watch = *static_cast<WatchTarget*>(target);
    delete static_cast<WatchTarget*>(target);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&childSignal, &info) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        watch.onEnded(watch.userData);
    }
}

}  // namespace

bool watchProcessEnds(ProcessEndedFunction onEnded, void* userData) {
    // SIGCHLD is blocked in every thread (the dispatcher blocks it before any
    // thread exists), so it stays pending for this thread alone; its default
    // disposition makes the kernel keep every ended child for our reap.
    auto* target = new WatchTarget{onEnded, userData};
    if (startThread(runWatch, target)) return true;
    delete target;
    return false;
}
