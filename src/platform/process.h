#pragma once
// Starting, stopping and releasing managed processes.

#include <cstdint>
#include <string>
#include <vector>

// A launched process as the back-end records it. POSIX: `handle` and
// `processId` are the pid, the thread fields stay 0. Windows: the process
// and main-thread handles and their ids; the quit message goes to
// `threadId`. A record whose `handle` is 0 holds no process.
struct ProcessHandle {
    uintptr_t handle = 0;
    uintptr_t threadHandle = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
};

inline bool holdsProcess(const ProcessHandle& process) {
    return process.handle != 0;
}

// Splits a command line into words the way a POSIX shell does, without any
// expansion. False for an unbalanced quote or a trailing backslash.
bool splitCommandLine(const char* commandLine, std::vector<std::string>& words);

// Launches the command line in `workingDir` when that is not empty, else in
// the service's working directory of the moment. The child inherits none of
// the service's sockets or files and, on POSIX, starts with an empty signal
// mask and default dispositions. True with `process` filled on success;
// false, with `process` untouched, when it could not be launched.
bool launchProcess(const char* commandLine, const char* workingDir, ProcessHandle& process);

// Asks the process to end (POSIX: SIGTERM; Windows: WM_QUIT to its main thread).
void requestProcessQuit(const ProcessHandle& process);
// Ends the process at once (POSIX: SIGKILL; Windows: TerminateProcess, exit code 0).
void terminateProcess(const ProcessHandle& process);
// Gives back what the record holds (POSIX: reaps the child; Windows: closes
// both handles) and empties it.
void releaseProcess(ProcessHandle& process);
