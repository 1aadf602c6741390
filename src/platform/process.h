#pragma once
// Starting, stopping and releasing managed processes.

#include <cstdint>
#include <string>
#include <vector>

// A launched process as the back-end records it. POSIX: `handle` and
// `processId` are the pid, the thread fields stay 0. Windows: the process
// and main-thread handles and their ids; the quit message goes to
// `threadId`. A record whose `handle` is 0 holds no process. `slot` is the
// slot whose container (POSIX: control group) holds the process's tree, -1
// when none does.
struct ProcessHandle {
    uintptr_t handle = 0;
    uintptr_t threadHandle = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    int32_t slot = -1;
};

// No slot: the process is kept apart by its process group or job alone.
constexpr int kNoSlot = -1;

// How a managed process and everything it starts are kept together, so
// that a stop ends them all.
enum class ProcessContainment {
    // POSIX: a process group each; a process that leaves it (setsid) escapes.
    ProcessGroups,
    // Linux: a cgroup v2 directory of the service's own, which the service
    // may write (systemd's Delegate=yes): the service moves itself into a
    // leaf beneath it and each slot's process starts in a control group of
    // that slot. A process that moves itself out into the service's leaf or
    // the directory above it (the same user may write both) is ended with
    // every stop of a slot.
    ControlGroups,
    // Windows: a job each, which ends its processes when its last handle
    // closes, the service's end included, and allows no breakaway.
    Jobs,
};

// Chooses the containment at the first call and returns the same on every
// later call; with control groups the service moves itself into its leaf
// here. Launches made before the first call use process groups. `detail`,
// when given, says where (the control group directory) or why not (the
// reason a control group is not used, and what process groups cannot do).
ProcessContainment setUpProcessContainment(std::string* detail = nullptr);

inline bool holdsProcess(const ProcessHandle& process) {
    return process.handle != 0;
}

// Splits a command line into words the way a POSIX shell does, without any
// expansion. False for an unbalanced quote or a trailing backslash.
bool splitCommandLine(const char* commandLine, std::vector<std::string>* words);

// Launches the command line in `workingDir` when that is not empty, else in
// the service's working directory of the moment, with the service's
// environment less NOTIFY_SOCKET. The child inherits none of the service's
// sockets or files and runs in a process group (Windows: a job) of its own,
// so that its whole tree ends with it; on POSIX it starts with an empty
// signal mask and every disposition at its default, and (Linux) with a
// parent-death signal, SIGKILL, which the kernel sends when the thread that
// launched it ends: a launch must be made on a thread that lives as long as
// the service, so that the process dies with the service whatever ends it,
// a SIGKILL included (Windows: the job's kill-on-close). True with `process`
// filled on success; false, with `process` untouched and the cause in
// `reason` when that is given, when it could not be launched. With control
// groups in use, a process of slot `slot` starts in that slot's control
// group before the program runs; one that cannot join it is not launched.
bool launchProcess(const char* commandLine, const char* workingDir, ProcessHandle* process,
                   std::string* reason = nullptr, int slot = kNoSlot);

// Asks the process to end (POSIX: SIGTERM to its group and to every process
// in its slot's control group and, with control groups, to every process
// but the service in the service's own leaf and the directory above it;
// Windows: WM_QUIT to its main thread).
void requestProcessQuit(const ProcessHandle& process);
// Ends the process and its tree at once (POSIX: SIGKILL to its group, and
// the kill of its slot's control group, waited for a bounded time until the
// group is empty, then of every process but the service left in the
// service's leaf and the directory above it; Windows: TerminateProcess,
// exit code 0, and the end of its job).
void terminateProcess(const ProcessHandle& process);
// Gives back what the record holds (POSIX: reaps the child, waiting a
// bounded time after a termination and leaving a child that is still not
// gone to a later reap; Windows: closes both handles) and empties it.
void releaseProcess(ProcessHandle* process);

// True when the recorded process has ended by itself; it stays recorded and
// unreleased. `exitStatus` is its exit status, or -1 when it was ended by
// signal number `signal` (0 otherwise).
bool processHasEnded(const ProcessHandle& process, int* exitStatus, int* signal);

// Calls `onEnded` on a thread of the platform's each time a launched process
// may have ended (POSIX: on SIGCHLD, which the service dispatcher blocks).
// False when the watch's thread cannot be started.
using ProcessEndedFunction = void (*)(void* userData);
bool watchProcessEnds(ProcessEndedFunction onEnded, void* userData);
