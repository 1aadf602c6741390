#pragma once
// What runs the build's own programs on this machine. A native build runs
// them directly; a cross build (arm64 on x86-64) runs them under the
// user-mode emulator that CMake's CMAKE_CROSSCOMPILING_EMULATOR names, which
// goes before the program's path. The kernel is never relied on to pick the
// emulator by itself (binfmt_misc may not be set up).

#include <string>
#include <vector>

namespace testsupport {

// `command` (program path, then its arguments), with the emulator and its
// options put in front in a cross build.
std::vector<std::string> emulatedCommand(std::vector<std::string> command);

// The same for a shell command line: "" in a native build, otherwise the
// emulator's words and a space, to go before the program's path.
std::string emulatorPrefix();

}  // namespace testsupport
