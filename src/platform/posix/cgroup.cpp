#include "platform/posix/cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/system_error.h"

namespace {

// After cgroup.kill the group is looked at this often for its end, in
// short steps; a process stuck in the kernel does not hold up the stop
// for longer.
constexpr int kEmptyWaitAttempts = 200;
constexpr int kEmptyWaitStepMs = 10;

// Chosen once and never destroyed: a launch or a stop may still run on
// another thread while the service exits.
struct CgroupState {
    std::once_flag chosen;
    std::atomic<bool> ready{false};  // chosen and in use; `base` is set for good
    bool inUse = false;
    std::string base;    // the service's own directory, the slots' parent
    std::string detail;  // what the start's journal line says
};

CgroupState& state() {
    static CgroupState* cgroups = new CgroupState;
    return *cgroups;
}

// The whole of a small file (the kernel's cgroup and proc files); false
// with errno set when it cannot be read.
bool readSmallFile(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// 0, or the errno of the failed open or write.
int writeSmallFile(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t length = static_cast<ssize_t>(std::strlen(text));
    ssize_t written;
    do {
        written = write(fd, text, static_cast<size_t>(length));
    } while (written < 0 && errno == EINTR);
    int error = written == length ? 0 : (written < 0 ? errno : EIO);
    close(fd);
    return error;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescapeMountPath(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// The service's cgroup v2 path, as the kernel names it in /proc/self/cgroup
// ("0::/system.slice/x.service"); false when it is in no v2 hierarchy.
bool ownCgroupPath(std::string& path) {
    std::string text;
    if (!readSmallFile("/proc/self/cgroup", text)) return false;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            return !path.empty() && path[0] == '/';
        }
    }
    return false;
}

// The directory of `cgroupPath` under a mounted cgroup2 file system whose
// files can be reached from here; false when there is none.
bool cgroupDirectory(const std::string& cgroupPath, std::string& directory) {
    std::string text;
    if (!readSmallFile("/proc/self/mountinfo", text)) return false;
    for (const std::string& line : linesOf(text)) {
        // id parent dev root mount-point options [optional...] - type source super-options
        std::vector<std::string> words = wordsOf(line);
        size_t dash = 6;
        while (dash < words.size() && words[dash] != "-") ++dash;
        if (words.size() < 5 || dash + 1 >= words.size() || words[dash + 1] != "cgroup2") {
            continue;
        }
        std::string root = unescapeMountPath(words[3]);
        std::string mountPoint = unescapeMountPath(words[4]);
        std::string relative;
        if (root == "/") {
            relative = cgroupPath;
        } else if (cgroupPath == root || cgroupPath.rfind(root + "/", 0) == 0) {
            relative = cgroupPath.substr(root.size());
        } else {
            continue;
        }
        std::string candidate = mountPoint + (relative == "/" ? "" : relative);
        // A mount that another one hides is listed too; only a reachable one counts.
        if (access((candidate + "/cgroup.procs").c_str(), F_OK) == 0) {
            directory = candidate;
            return true;
        }
    }
    return false;
}

// True when the service is the only process in `directory`: a directory it
// shares (a login session's, a terminal's) is not the service's to divide.
bool aloneIn(const std::string& directory) {
    std::string text;
    if (!readSmallFile(directory + "/cgroup.procs", text)) return false;
    std::vector<std::string> pids = linesOf(text);
    if (pids.empty()) return false;
    for (const std::string& pid : pids) {
        if (std::atol(pid.c_str()) != static_cast<long>(getpid())) return false;
    }
    return true;
}

std::string failure(const std::string& what, int error) {
    return what + ": " + systemErrorText(error);
}

// Moves the service into `base`/service; the reason in `detail` on failure.
bool moveIntoOwnLeaf(const std::string& base, std::string& detail) {
    std::string leaf = base + "/service";
    bool made = mkdir(leaf.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        detail = failure("cannot make " + leaf, errno);
        return false;
    }
    // cgroup.kill came with Linux 5.14; without it a stop cannot end a group at once.
    if (access((leaf + "/cgroup.kill").c_str(), F_OK) != 0) {
        detail = "the kernel has no cgroup.kill";
        if (made) rmdir(leaf.c_str());
        return false;
    }
    // "0" moves the writing process, all of its threads with it.
    int error = writeSmallFile(leaf + "/cgroup.procs", "0");
    if (error != 0) {
        detail = failure("cannot move into " + leaf, error);
        if (made) rmdir(leaf.c_str());
        return false;
    }
    return true;
}

void choose(CgroupState& cgroups) {
    std::string path;
    std::string directory;
    std::string reason;
    if (!ownCgroupPath(path)) {
        reason = "the service is in no cgroup v2 hierarchy";
    } else if (!cgroupDirectory(path, directory)) {
        reason = "cgroup v2 is not mounted where the service can reach " + path;
    } else if (!aloneIn(directory)) {
        reason = "the service shares " + directory + " with other processes";
    } else if (moveIntoOwnLeaf(directory, reason)) {
        cgroups.inUse = true;
        cgroups.base = directory;
        cgroups.detail = directory;
        cgroups.ready.store(true, std::memory_order_release);
        return;
    }
    cgroups.detail = reason;
}

// The slot's directory: false before the set-up has chosen control groups,
// when there is no base directory to name it under.
bool slotDirectory(int slot, std::string& directory) {
    if (!slotCgroupsInUse()) return false;
    directory = state().base + "/slot" + std::to_string(slot);
    return true;
}

// The processes listed in a cgroup.procs file.
std::vector<pid_t> processesIn(const std::string& directory) {
    std::vector<pid_t> pids;
    std::string text;
    if (!readSmallFile(directory + "/cgroup.procs", text)) return pids;
    for (const std::string& line : linesOf(text)) {
        pid_t pid = static_cast<pid_t>(std::atol(line.c_str()));
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

// Signals `pid` only while it is still the process that the list named: a
// pid read from cgroup.procs may end and be taken by another process before
// the signal. The pidfd holds the process itself, and a look at its cgroup
// after the open shows that it is still the one in `cgroupPath`.
void signalIfStillIn(pid_t pid, const std::string& cgroupPath, int signal) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
    if (fd < 0) return;
    std::string text;
    bool still = false;
    if (readSmallFile("/proc/" + std::to_string(pid) + "/cgroup", text)) {
        for (const std::string& line : linesOf(text)) {
            if (line == "0::" + cgroupPath) still = true;
        }
    }
    if (still) syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u);
    close(fd);
}

}  // namespace

bool setUpSlotCgroups(std::string* detail) {
    CgroupState& cgroups = state();
    std::call_once(cgroups.chosen, [&cgroups] { choose(cgroups); });
    if (detail != nullptr) *detail = cgroups.detail;
    return cgroups.inUse;
}

bool slotCgroupsInUse() {
    return state().ready.load(std::memory_order_acquire);
}

bool prepareSlotCgroup(int slot, std::string& procsPath, std::string& reason) {
    std::string directory;
    if (!slotDirectory(slot, directory)) {
        reason = "control groups are not set up";
        return false;
    }
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        reason = failure("cannot make " + directory, errno);
        return false;
    }
    procsPath = directory + "/cgroup.procs";
    return true;
}

void signalSlotCgroup(int slot, int signal) {
    std::string directory;
    if (!slotDirectory(slot, directory)) return;
    for (pid_t pid : processesIn(directory)) kill(pid, signal);
}

bool killSlotCgroup(int slot) {
    std::string directory;
    if (!slotDirectory(slot, directory)) return true;
    if (writeSmallFile(directory + "/cgroup.kill", "1") != 0) {
        // Without the kill file a signal to each member is the next best.
        signalSlotCgroup(slot, SIGKILL);
    }
    for (int attempt = 0; attempt < kEmptyWaitAttempts; ++attempt) {
        std::string events;
        if (!readSmallFile(directory + "/cgroup.events", events)) return true;
        if (events.find("populated 0") != std::string::npos) return true;
        pauseMilliseconds(kEmptyWaitStepMs);
    }
    return false;
}

void signalStrayProcesses(int signal) {
    if (!slotCgroupsInUse()) return;
    const std::string& base = state().base;
    std::string ownPath;
    if (!ownCgroupPath(ownPath)) return;
    // The kernel's names of both directories: the service's leaf is its
    // own cgroup, the base the one above it.
    std::string leafPath = ownPath;
    std::string basePath = ownPath.substr(0, ownPath.rfind('/'));
    if (basePath.empty()) basePath = "/";
    pid_t self = getpid();
    for (int round = 0; round < kEmptyWaitAttempts; ++round) {
        bool found = false;
        for (const auto& [directory, path] :
             {std::pair{base + "/service", leafPath}, std::pair{base, basePath}}) {
            for (pid_t pid : processesIn(directory)) {
                if (pid == self) continue;
                found = true;
                signalIfStillIn(pid, path, signal);
            }
        }
        if (!found || signal != SIGKILL) return;
        pauseMilliseconds(kEmptyWaitStepMs);
    }
}
