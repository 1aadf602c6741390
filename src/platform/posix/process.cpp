#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/posix/cgroup.h"
#include "platform/posix/system_error.h"

extern char** environ;

namespace {

// After the final SIGKILL the reap waits this long, in short steps; a child
// that is still not gone (stuck in the kernel) is reaped later instead of
// holding up the caller.
constexpr int kReapAttempts = 200;
constexpr int kReapStepMs = 10;
// The kernel's signal numbers run from 1 to 64 on Linux.
constexpr int kLastSignal = 64;

// Children whose reap after SIGKILL timed out; each later release tries them again.
std::mutex lateReapsMutex;
std::vector<pid_t> lateReaps;

// True once `pid` is reaped (or is no child of ours any more).
bool reapWithoutWaiting(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result != 0;
}

void retryLateReaps() {
    std::lock_guard<std::mutex> lock(lateReapsMutex);
    std::vector<pid_t> pending;
    for (pid_t pid : lateReaps) {
        if (!reapWithoutWaiting(pid)) pending.push_back(pid);
    }
    lateReaps.swap(pending);
}

// Owns a descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The program's path: the first word itself when it names a path, else its
// first executable match in PATH (the default search path when PATH is unset).
bool resolveProgram(const std::string& program, std::string& path, int& error) {
    if (program.find('/') != std::string::npos) {
        path = program;
        return true;
    }
    const char* search = getenv("PATH");
    std::string directories = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
    error = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t colon = directories.find(':', start);
        std::string directory = directories.substr(start, colon - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return true;
        }
        if (errno == EACCES) error = EACCES;
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

// The service's environment without NOTIFY_SOCKET: systemd's socket belongs
// to the service alone.
std::vector<char*> childEnvironment() {
    std::vector<char*> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) == 0) continue;
        variables.push_back(*entry);
    }
    variables.push_back(nullptr);
    return variables;
}

// Everything below runs in the child between fork and exec, where only
// async-signal-safe calls may be made.

// The step at which the child could not become the program.
enum ChildStep : int { kStepExec, kStepWorkingDir, kStepControlGroup };

// What the child sends back when it cannot become the program.
struct ChildFailure {
    int step;  // a ChildStep
    int error;
};

[[noreturn]] void failInChild(int reportFd, ChildStep step, int error) {
    ChildFailure failure{step, error};
    ssize_t ignored = write(reportFd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

// Every disposition back to its default, the C library's reserved signals
// (which its own sigaction refuses) included, by the raw system call.
void resetDispositionsInChild() {
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action{};
    action.handler = SIG_DFL;
    for (int signal = 1; signal <= kLastSignal; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
    }
}

// Every descriptor above standard error is closed, except the one that
// reports a failed exec (close-on-exec, so it closes itself then). The
// service's own descriptors are all close-on-exec already; this also covers
// one that a library opened without it.
void closeDescriptorsInChild(int keep, long limit) {
    // The report pipe lies below 3 only when the service was started without
    // standard descriptors; it is then no part of the range.
    if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    unsigned above = keep >= 3 ? static_cast<unsigned>(keep + 1) : 3u;
    if (syscall(SYS_close_range, above, ~0u, 0u) != 0) {
        for (long fd = 3; fd < limit; ++fd) {
            if (fd != keep) close(static_cast<int>(fd));
        }
    }
}

// Writing "0" to a control group's cgroup.procs moves the writer into it.
void joinControlGroupInChild(const char* procsPath, int reportFd) {
    int fd = open(procsPath, O_WRONLY | O_CLOEXEC);
    if (fd < 0) failInChild(reportFd, kStepControlGroup, errno);
    ssize_t written;
    do {
        written = write(fd, "0", 1);
    } while (written < 0 && errno == EINTR);
    if (written != 1) failInChild(reportFd, kStepControlGroup, written < 0 ? errno : EIO);
    close(fd);
}

[[noreturn]] void runChild(const char* program, char* const* argv, char* const* envp,
                           const char* workingDir, const char* cgroupProcs, int reportFd,
                           long descriptorLimit) {
    // A process group of its own: stop and restart signal the whole tree, and
    // a terminal's Ctrl-C or Ctrl-Z aimed at the service does not reach it.
    setpgid(0, 0);
    // In the slot's control group before anything of the program runs, so
    // that nothing it starts can be outside it.
    if (cgroupProcs != nullptr) joinControlGroupInChild(cgroupProcs, reportFd);
    resetDispositionsInChild();
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    closeDescriptorsInChild(reportFd, descriptorLimit);
    if (workingDir != nullptr && workingDir[0] != '\0' && chdir(workingDir) != 0) {
        failInChild(reportFd, kStepWorkingDir, errno);
    }
    execve(program, argv, envp);
    failInChild(reportFd, kStepExec, errno);
}

void describe(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

void signalGroup(const ProcessHandle& process, int signal) {
    if (process.processId == 0) return;
    pid_t pid = static_cast<pid_t>(process.processId);
    // The group bears the child's pid. While the child is unreaped (a zombie
    // included) neither its pid nor its group can belong to anyone else.
    if (kill(-pid, signal) != 0) kill(pid, signal);
}

// The text for a failure that the child reported.
std::string describeChildFailure(const ChildFailure& failure, const std::string& program,
                                 const char* workingDir, const std::string& cgroupProcs) {
    std::string what;
    switch (failure.step) {
        case kStepWorkingDir:
            what = std::string("working directory ") + workingDir;
            break;
        case kStepControlGroup:
            what = "control group " + cgroupProcs;
            break;
        default:
            what = program;
            break;
    }
    return what + ": " + systemErrorText(failure.error);
}

}  // namespace

ProcessContainment setUpProcessContainment(std::string* detail) {
    return slotCgroupsInUse(detail) ? ProcessContainment::ControlGroups
                                    : ProcessContainment::ProcessGroups;
}

bool launchProcess(const char* commandLine, const char* workingDir, ProcessHandle* processOut,
                   std::string* reason, int slot) {
    ProcessHandle& process = *processOut;
    retryLateReaps();
    std::vector<std::string> words;
    if (!splitCommandLine(commandLine, &words)) {
        describe(reason, "the command line has an unbalanced quote or a trailing backslash");
        return false;
    }
    if (words.empty()) {
        describe(reason, "the command line names no program");
        return false;
    }
    std::string program;
    int error = 0;
    if (!resolveProgram(words[0], program, error)) {
        describe(reason, words[0] + ": " + systemErrorText(error));
        return false;
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = childEnvironment();
    std::string cgroupProcs;
    bool inControlGroup = slot >= 0 && slotCgroupsInUse();
    if (inControlGroup) {
        std::string failure;
        if (!prepareSlotCgroup(slot, cgroupProcs, failure)) {
            describe(reason, failure);
            return false;
        }
    }

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        describe(reason, std::string("pipe: ") + systemErrorText(errno));
        return false;
    }
    Descriptor reader(report[0]);
    Descriptor writer(report[1]);

    // Asked here: between fork and exec only async-signal-safe calls may run.
    long descriptorLimit = sysconf(_SC_OPEN_MAX);
    pid_t child = fork();
    if (child < 0) {
        describe(reason, std::string("fork: ") + systemErrorText(errno));
        return false;
    }
    if (child == 0) {
        runChild(program.c_str(), argv.data(), envp.data(), workingDir,
                 inControlGroup ? cgroupProcs.c_str() : nullptr, writer.get(), descriptorLimit);
    }

    // Set from both sides, so that the group exists before any signal to it.
    setpgid(child, child);
    writer.reset();
    // The pipe closes at the child's exec; a failed join of the control
    // group, chdir or exec reports itself first, so a missing program is
    // known at once.
    ChildFailure failure{};
    ssize_t got;
    do {
        got = read(reader.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        describe(reason, describeChildFailure(failure, program, workingDir, cgroupProcs));
        return false;
    }
    process = ProcessHandle{};
    process.handle = static_cast<uintptr_t>(child);
    process.processId = static_cast<uint32_t>(child);
    process.slot = inControlGroup ? slot : kNoSlot;
    return true;
}

// The control group also holds what left the process group (a setsid
// daemon), and what remains after the process itself ended.
void requestProcessQuit(const ProcessHandle& process) {
    signalGroup(process, SIGTERM);
    if (process.slot >= 0) signalSlotCgroup(process.slot, SIGTERM);
}

void terminateProcess(const ProcessHandle& process) {
    signalGroup(process, SIGKILL);
    if (process.slot >= 0) killSlotCgroup(process.slot);
}

void releaseProcess(ProcessHandle* processOut) {
    ProcessHandle& process = *processOut;
    if (process.processId > 0) {
        pid_t pid = static_cast<pid_t>(process.processId);
        bool reaped = false;
        for (int attempt = 0; attempt < kReapAttempts && !reaped; ++attempt) {
            reaped = reapWithoutWaiting(pid);
            if (!reaped) pauseMilliseconds(kReapStepMs);
        }
        if (!reaped) {
            std::lock_guard<std::mutex> lock(lateReapsMutex);
            lateReaps.push_back(pid);
        }
    }
    process = ProcessHandle{};
}
