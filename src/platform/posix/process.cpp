#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
// What a managed process gets when the thread that launched it ends, the
// service's end by any cause (a SIGKILL included) with it: the service is
// gone and nothing else would ever stop the process.
constexpr int kParentDeathSignal = SIGKILL;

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
enum ChildStep : int { kStepExec, kStepWorkingDir, kStepControlGroup, kStepParentDeath };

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

// The parent-death signal comes when the thread that forked ends, so the
// launches are made on the supervisor's worker, which lives as long as the
// service. The parent may have died between the fork and the prctl: then
// the child is an orphan already, and nobody waits for its report.
void dieWithParentInChild(pid_t parent, int reportFd) {
    if (prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) {
        failInChild(reportFd, kStepParentDeath, errno);
    }
    if (getppid() != parent) _exit(127);
}

// What the child needs between fork and exec, prepared before the fork:
// only async-signal-safe calls may run there.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workingDir;
    const char* cgroupProcs;  // nullptr: no control group to join
    pid_t parent;
    int reportFd;
    long descriptorLimit;
};

[[noreturn]] void runChild(const ChildPlan& plan) {
    // A process group of its own: stop and restart signal the whole tree, and
    // a terminal's Ctrl-C or Ctrl-Z aimed at the service does not reach it.
    setpgid(0, 0);
    dieWithParentInChild(plan.parent, plan.reportFd);
    // In the slot's control group before anything of the program runs, so
    // that nothing it starts can be outside it.
    if (plan.cgroupProcs != nullptr) joinControlGroupInChild(plan.cgroupProcs, plan.reportFd);
    resetDispositionsInChild();
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    closeDescriptorsInChild(plan.reportFd, plan.descriptorLimit);
    if (plan.workingDir != nullptr && plan.workingDir[0] != '\0' && chdir(plan.workingDir) != 0) {
        failInChild(plan.reportFd, kStepWorkingDir, errno);
    }
    execve(plan.program, plan.argv, plan.envp);
    failInChild(plan.reportFd, kStepExec, errno);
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
        case kStepParentDeath:
            what = "the parent-death signal";
            break;
        default:
            what = program;
            break;
    }
    return what + ": " + systemErrorText(failure.error);
}

// The program and its argument vector from the command line; `words` owns
// the strings that `argv` points into.
struct ProgramArguments {
    std::vector<std::string> words;
    std::string program;
    std::vector<char*> argv;
};

bool programArguments(const char* commandLine, ProgramArguments& arguments, std::string* reason) {
    if (!splitCommandLine(commandLine, &arguments.words)) {
        describe(reason, "the command line has an unbalanced quote or a trailing backslash");
        return false;
    }
    if (arguments.words.empty()) {
        describe(reason, "the command line names no program");
        return false;
    }
    int error = 0;
    if (!resolveProgram(arguments.words[0], arguments.program, error)) {
        describe(reason, arguments.words[0] + ": " + systemErrorText(error));
        return false;
    }
    for (std::string& word : arguments.words) arguments.argv.push_back(word.data());
    arguments.argv.push_back(nullptr);
    return true;
}

// The cgroup.procs path of slot `slot`'s control group, empty when the
// process is kept by its process group alone. False when the control group
// is in use but cannot be prepared: the process must not start outside it.
bool slotContainer(int slot, std::string& cgroupProcs, std::string* reason) {
    cgroupProcs.clear();
    if (slot < 0 || !slotCgroupsInUse()) return true;
    std::string failure;
    if (prepareSlotCgroup(slot, cgroupProcs, failure)) return true;
    describe(reason, failure);
    return false;
}

// Waits for the child's exec. The report pipe closes at the exec; a failed
// step before it reports itself first, so a missing program is known at
// once, and the child is then reaped. True when the program runs.
bool childBecameTheProgram(pid_t child, int reportFd, const ChildPlan& plan, std::string* reason) {
    ChildFailure failure{};
    ssize_t got;
    do {
        got = read(reportFd, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure)) return true;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    describe(reason, describeChildFailure(failure, plan.program, plan.workingDir,
                                          plan.cgroupProcs != nullptr ? plan.cgroupProcs : ""));
    return false;
}

}  // namespace

ProcessContainment setUpProcessContainment(std::string* detail) {
    if (setUpSlotCgroups(detail)) return ProcessContainment::ControlGroups;
    if (detail != nullptr) {
        *detail += "; a daemon that leaves its process group (setsid) is not stopped with it";
    }
    return ProcessContainment::ProcessGroups;
}

bool launchProcess(const char* commandLine, const char* workingDir, ProcessHandle* processOut,
                   std::string* reason, int slot) {
    retryLateReaps();
    ProgramArguments arguments;
    if (!programArguments(commandLine, arguments, reason)) return false;
    std::vector<char*> envp = childEnvironment();
    std::string cgroupProcs;
    if (!slotContainer(slot, cgroupProcs, reason)) return false;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        describe(reason, std::string("pipe: ") + systemErrorText(errno));
        return false;
    }
    Descriptor reader(report[0]);
    Descriptor writer(report[1]);

    ChildPlan plan{arguments.program.c_str(),
                   arguments.argv.data(),
                   envp.data(),
                   workingDir,
                   cgroupProcs.empty() ? nullptr : cgroupProcs.c_str(),
                   getpid(),
                   writer.get(),
                   sysconf(_SC_OPEN_MAX)};
    pid_t child = fork();
    if (child < 0) {
        describe(reason, std::string("fork: ") + systemErrorText(errno));
        return false;
    }
    if (child == 0) runChild(plan);

    // Set from both sides, so that the group exists before any signal to it.
    setpgid(child, child);
    writer.reset();
    if (!childBecameTheProgram(child, reader.get(), plan, reason)) return false;
    ProcessHandle& process = *processOut;
    process = ProcessHandle{};
    process.handle = static_cast<uintptr_t>(child);
    process.processId = static_cast<uint32_t>(child);
    process.slot = cgroupProcs.empty() ? kNoSlot : slot;
    return true;
}

// The control group also holds what left the process group (a setsid
// daemon), and what remains after the process itself ended; a process moved
// into the service's own leaf is reached there.
void requestProcessQuit(const ProcessHandle& process) {
    signalGroup(process, SIGTERM);
    if (process.slot >= 0) {
        signalSlotCgroup(process.slot, SIGTERM);
        signalStrayProcesses(SIGTERM);
    }
}

// The strays last: once the slot's control group is empty, nothing of the
// slot can move another process out.
void terminateProcess(const ProcessHandle& process) {
    signalGroup(process, SIGKILL);
    if (process.slot >= 0) {
        killSlotCgroup(process.slot);
        signalStrayProcesses(SIGKILL);
    }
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
