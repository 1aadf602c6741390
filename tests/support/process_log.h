#pragma once
// The log that the tests' managed-process scripts keep: one line per event,
// "start <slot> <pid> ..." when a process begins and "stop <slot> <pid>"
// when the quit request reaches it.

#include <string>
#include <vector>

namespace testsupport {

// The log's lines, without their line ends; none when the file is missing.
std::vector<std::string> processLogLines(const std::string& path);

// The pid of the last "start <slot>" line; 0 when there is none.
int lastStartPid(const std::vector<std::string>& lines, int slot);

// Every process that works in `directory` or below, but `except` and the
// test itself: what a test service's managed processes started lives
// there, and nothing else does.
std::vector<int> processesWorkingIn(const std::string& directory, int except);

}  // namespace testsupport
