#include "support/service_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "protocol/protocol.h"
#include "support/emulator.h"
#include "support/process_log.h"
#include "support/wait.h"

extern char** environ;

namespace testsupport {

ServiceProcess::ServiceProcess(const std::string& binaryName) {
    binary_ = dir_.file(binaryName);
    std::filesystem::copy_file(VORNICK_SERVICE_BINARY, binary_,
                               std::filesystem::copy_options::overwrite_existing);
    notify_ = std::make_unique<NotifySocket>(dir_.file("notify.sock"));
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // What the service's managed processes started and the service no
    // longer stops (a killed service's, a failed test's) works in its
    // directory: nothing a test started outlives it.
    for (int pid : processesWorkingIn(dir_.path(), 0)) kill(pid, SIGKILL);
}

std::string ServiceProcess::directory(const std::string& relative) const {
    std::string path = file(relative);
    std::filesystem::create_directories(path);
    return path;
}

void ServiceProcess::writeConfig(const std::string& text) {
    writeFile(dir_.file("VornickServices.cfg"), text);
}

bool ServiceProcess::start(const std::string& workingDir,
                           const std::vector<std::string>& arguments) {
    std::string cwd = workingDir.empty() ? dir_.path() : workingDir;
    std::string outputPath = dir_.file("stdout.txt");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The actions run in the order they are added: stdout is opened first, then stderr becomes a
    // duplicate of it, so both share one file offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // The service under test must not inherit signals blocked by the test.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // An inherited NOTIFY_SOCKET is left out, so that the entry added below is the only one
        // the child sees.
        if (std::string(*entry).rfind("NOTIFY_SOCKET=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("NOTIFY_SOCKET=" + notify_->path());
    // These pointers lead into the strings of environment, which must be complete by now and stay
    // unchanged until the spawn.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> words{binary_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    words = emulatedCommand(std::move(words));
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, words[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    reaped_ = false;
    return rc == 0;
}

void ServiceProcess::startAndWaitListening() {
    ASSERT_TRUE(start()) << "cannot start " << binary_;
    auto report = nextNotify();
    ASSERT_TRUE(report.has_value()) << "no status report; output: " << output();
    ASSERT_EQ(*report, "READY=1\nSTATUS=running");
    ASSERT_TRUE(waitForOutput("Listening on port " + std::to_string(kCommandPort) + "...\n"))
        << "output: " << output();
}

std::string ServiceProcess::output() const {
    return readFile(dir_.file("stdout.txt"));
}

bool ServiceProcess::waitForOutput(const std::string& text, int timeoutMs) const {
    return waitUntil(timeoutMs, [&] { return output().find(text) != std::string::npos; });
}

void ServiceProcess::sendSignal(int signal) const {
    kill(pid_, signal);
}

void ServiceProcess::sendControlCode(int value) const {
    sigval payload{};
    payload.sival_int = value;
    sigqueue(pid_, SIGRTMIN, payload);
}

int ServiceProcess::waitExit(int timeoutMs) {
    if (reaped_) {
        return -1;
    }
    int status = 0;
    // WNOHANG keeps each check from blocking while the child runs. A child that outlives the
    // timeout stays unreaped, so a later call can wait for it again.
    bool ended = waitUntil(timeoutMs, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
        return -1;
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
    return 128 + WTERMSIG(status);
}

bool ServiceProcess::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The status is dropped here, so a later waitExit() returns -1.
        reaped_ = true;
        return false;
    }
    return true;
}

}  // namespace testsupport
