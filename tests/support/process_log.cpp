/*
 * Reads a process log into lines and finds the newest start recorded for a slot.
 */
#include "support/process_log.h"

#include <sstream>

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

}  // namespace testsupport
