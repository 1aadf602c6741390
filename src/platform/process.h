#pragma once
// Starting, stopping and reaping managed processes.

#include <string>
#include <vector>

using ProcessId = int;  // 0: no process

// Splits a command line into words the way a POSIX shell does, without any
// expansion. False for an unbalanced quote or a trailing backslash.
bool splitCommandLine(const char* commandLine, std::vector<std::string>& words);

// Launches the command line (program looked up in PATH when it has no '/'),
// in `workingDir` when that is not empty. The child gets an empty signal mask,
// default dispositions and none of the service's descriptors beyond 0, 1, 2.
// Returns the child's id, or 0 when it could not be launched.
ProcessId launchProcess(const char* commandLine, const char* workingDir);

void requestProcessQuit(ProcessId process);  // SIGTERM
void terminateProcess(ProcessId process);    // SIGKILL
void reapProcess(ProcessId process);         // waitpid
