#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Owners of the spawn attributes and file actions, so that every return path
// releases them.
struct SpawnAttributes {
    posix_spawnattr_t value;
    bool ready = posix_spawnattr_init(&value) == 0;
    ~SpawnAttributes() {
        if (ready) posix_spawnattr_destroy(&value);
    }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t value;
    bool ready = posix_spawn_file_actions_init(&value) == 0;
    ~SpawnFileActions() {
        if (ready) posix_spawn_file_actions_destroy(&value);
    }
};

}  // namespace

bool launchProcess(const char* commandLine, const char* workingDir, ProcessHandle& process) {
    std::vector<std::string> words;
    if (!splitCommandLine(commandLine, words) || words.empty()) return false;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (!attributes.ready || !actions.ready) return false;

    // The service blocks its control signals in every thread and ignores
    // SIGPIPE; a managed process must start with neither.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (posix_spawnattr_setsigmask(&attributes.value, &emptyMask) != 0 ||
        posix_spawnattr_setsigdefault(&attributes.value, &defaults) != 0 ||
        posix_spawnattr_setflags(&attributes.value,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
        return false;
    }

    if (workingDir != nullptr && workingDir[0] != '\0' &&
        posix_spawn_file_actions_addchdir_np(&actions.value, workingDir) != 0) {
        return false;
    }
    // Every descriptor of the service is close-on-exec already; closing all
    // above standard error also covers one that a library opened without it,
    // so that no managed process ever holds the service's listening socket.
    if (posix_spawn_file_actions_addclosefrom_np(&actions.value, 3) != 0) return false;

    pid_t child = 0;
    // glibc reports a failed chdir or exec in the child as the result here.
    if (posix_spawnp(&child, argv[0], &actions.value, &attributes.value, argv.data(), environ) !=
        0) {
        return false;
    }
    process = ProcessHandle{};
    process.handle = static_cast<uintptr_t>(child);
    process.processId = static_cast<uint32_t>(child);
    return true;
}

void requestProcessQuit(const ProcessHandle& process) {
    if (process.processId > 0) kill(static_cast<pid_t>(process.processId), SIGTERM);
}

void terminateProcess(const ProcessHandle& process) {
    if (process.processId > 0) kill(static_cast<pid_t>(process.processId), SIGKILL);
}

void releaseProcess(ProcessHandle& process) {
    if (process.processId > 0) {
        int status = 0;
        pid_t pid = static_cast<pid_t>(process.processId);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    process = ProcessHandle{};
}
