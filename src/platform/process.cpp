#include "platform/process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Inside double quotes a backslash keeps its meaning only before these.
bool escapableInDoubleQuotes(char c) {
    return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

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

bool splitCommandLine(const char* commandLine, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false;  // a word has begun, even one that is still empty ('')
    const char* p = commandLine;
    while (*p != '\0') {
        char c = *p++;
        if (isBlank(c)) {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (*p == '\0') return false;
            word += *p++;
        } else if (c == '\'') {
            while (*p != '\0' && *p != '\'') word += *p++;
            if (*p == '\0') return false;
            ++p;
        } else if (c == '"') {
            while (*p != '\0' && *p != '"') {
                if (*p == '\\' && p[1] != '\0' && escapableInDoubleQuotes(p[1])) {
                    if (p[1] != '\n') word += p[1];  // backslash-newline joins lines
                    p += 2;
                } else {
                    word += *p++;
                }
            }
            if (*p == '\0') return false;
            ++p;
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return true;
}

ProcessId launchProcess(const char* commandLine, const char* workingDir) {
    std::vector<std::string> words;
    if (!splitCommandLine(commandLine, words) || words.empty()) return 0;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (!attributes.ready || !actions.ready) return 0;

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
        return 0;
    }

    if (workingDir != nullptr && workingDir[0] != '\0' &&
        posix_spawn_file_actions_addchdir_np(&actions.value, workingDir) != 0) {
        return 0;
    }
    // Every descriptor of the service is close-on-exec already; closing all
    // above standard error also covers one that a library opened without it,
    // so that no managed process ever holds the service's listening socket.
    if (posix_spawn_file_actions_addclosefrom_np(&actions.value, 3) != 0) return 0;

    pid_t child = 0;
    // glibc reports a failed chdir or exec in the child as the result here.
    if (posix_spawnp(&child, argv[0], &actions.value, &attributes.value, argv.data(), environ) !=
        0) {
        return 0;
    }
    return child;
}

void requestProcessQuit(ProcessId process) {
    if (process > 0) kill(process, SIGTERM);
}

void terminateProcess(ProcessId process) {
    if (process > 0) kill(process, SIGKILL);
}

void reapProcess(ProcessId process) {
    if (process <= 0) return;
    int status = 0;
    while (waitpid(process, &status, 0) < 0 && errno == EINTR) {}
}
