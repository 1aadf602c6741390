#include "support/process_log.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <system_error>

#include "support/files.h"

namespace testsupport {

std::vector<std::string> processLogLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int lastStartPid(const std::vector<std::string>& lines, int slot) {
    int pid = 0;
    for (const std::string& line : lines) {
        std::istringstream words(line);
        std::string kind;
        int lineSlot = -1, linePid = 0;
        // Lines that do not begin with a word and two numbers are skipped; a later match
        // overwrites an earlier one, so pids 40 then 52 give 52.
        if (words >> kind >> lineSlot >> linePid && kind == "start" && lineSlot == slot) {
            pid = linePid;
        }
    }
    return pid;
}

std::vector<int> processesWorkingIn(const std::string& path, int except) {
    std::vector<int> pids;
    std::error_code error;
    // The kernel names a working directory by its canonical path.
    const std::string directory = std::filesystem::weakly_canonical(path, error).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", unreadable).string();
        if (unreadable || (cwd != directory && cwd.rfind(directory + "/", 0) != 0)) continue;
        int pid = std::stoi(name);
        if (pid != except && pid != getpid()) pids.push_back(pid);
    }
    return pids;
}

}  // namespace testsupport
