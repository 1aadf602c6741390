// The two managed process slots, run in-process against real child
// processes and a real configuration file.

#include "supervisor/process_slots.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/profile.h"
#include "support/files.h"
#include "support/wait.h"

namespace {

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;
using Clock = std::chrono::steady_clock;

// The steady clock keeps elapsed times right when the wall clock is adjusted. The cast truncates,
// so 899.9 ms reads as 899.
long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...), or 0 when the
// process no longer exists (it has been reaped).
char processState(int pid) {
    // A process that is gone has no stat file: the stream fails to open, the text stays empty and
    // the search below finds no parenthesis, which gives 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the one to trust: "12 (a) b) S 1" yields 'S', two characters after it.
    size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return 0;
    return stat[end + 2];
}

// A missing process or field gives a marker such as "<no SigBlk>" instead of an empty string, so a
// failed comparison shows which of the two went wrong.
std::string statusField(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "<no " + name + ">";
}

// Returns "" when the link cannot be read, because the error_code overload does not throw. The
// kernel reports a resolved path, so expected values must have their symlinks resolved too.
std::string cwdOf(int pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
}

// With the error_code overload a directory that cannot be opened yields an end iterator, so a
// process that is gone gives an empty set rather than an exception.
std::set<int> descriptorsOf(int pid) {
    std::set<int> fds;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Reaped: gone from /proc, and no longer a child that waitpid could collect.
bool reaped(int pid) {
    // The order matters: waitpid would itself collect a zombie and so change what is being tested.
    // It runs only once /proc shows no process, and errno is read only after it returned -1.
    return processState(pid) == 0 && waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The script is started as a program, so it needs both the interpreter line and the execute
// permission.
void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class ProcessSlotsTest : public ::testing::Test {
protected:
    // The slots and their setting reader are shared by the whole test program, so each test points
    // the reader at its own file before it touches a slot. The address passed here comes back as
    // userData in readFromTestConfig.
    void SetUp() override {
        setSlotSettingReader(readFromTestConfig, &configPath);
        clearProcessSlots();
    }
    // Runs after a failed ASSERT as well, so a child in its long sleep does not outlive the test.
    // It also runs before the fixture's members go, while the temporary directory still exists.
    void TearDown() override {
        stopProcessSlot(0);
        stopProcessSlot(1);
    }

    // Replaces the whole file, so sections from an earlier call do not linger into the next start.
    void writeConfig(const std::string& text) { writeFile(configPath, text); }

    // The slots read their settings through the seam the service uses, here
    // from this test's own file.
    static bool readFromTestConfig(void* userData, const char* section, const char* key,
                                   size_t capacity, std::string* value, std::string* problem) {
        const auto* path = static_cast<const std::string*>(userData);
        ProfileOutcome outcome;
        *value = readProfileString(section, key, "", capacity, path->c_str(), &outcome);
        if (outcome.file != ProfileFileState::Unreadable &&
            outcome.file != ProfileFileState::Undecodable) {
            return true;
        }
        *problem = *path + " cannot be read: " + outcome.reason;
        return false;
    }

    // A script that appends "<label> <pid>" to log.txt and then becomes a
    // long sleep with the same pid.
    std::string loggingScript(const std::string& name) {
        std::string path = dir.file(name);
        writeScript(path, "echo \"$1 $$\" >> '" + dir.file("log.txt") + "'\nexec sleep 1000\n");
        return path;
    }

    // Reads as "" until a script has written its first line, since readFile gives an empty string
    // for a missing file.
    std::string log() { return readFile(dir.file("log.txt")); }

    // Must stay declared before configPath, whose initializer calls dir.file().
    testsupport::TempDir dir;
    std::string configPath = dir.file("VornickServices.cfg");
};

TEST_F(ProcessSlotsTest, CommandLineOfFourCharactersLaunchesNothingAndFiveCharactersLaunch) {
    // Two programs found through PATH, so that both command lines are
    // complete and launchable: only their length differs.
    writeScript(dir.file("abcd"), "echo abcd >> '" + dir.file("log.txt") + "'\nexec sleep 1000\n");
    writeScript(dir.file("abcde"),
                "echo abcde >> '" + dir.file("log.txt") + "'\nexec sleep 1000\n");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);

    writeConfig("[Process0]\nCommandLine=abcd\n[Process1]\nCommandLine=abcde\n");
    EXPECT_EQ(startProcessSlot(0), 0);
    EXPECT_EQ(processSlots[0].process.handle, 0u);
    EXPECT_EQ(startProcessSlot(1), 1);
    EXPECT_NE(processSlots[1].process.handle, 0u);
    // The start may return before the script has written. The exact match afterwards also proves
    // that the four-character script never ran, since both would append to the same log.
    EXPECT_TRUE(waitUntil(2000, [&] { return !log().empty(); }));
    EXPECT_EQ(log(), "abcde\n");

    setenv("PATH", oldPath.c_str(), 1);
}

// A successful start pauses after the launch. The 900 ms limit shows that a failed one returns
// without that pause, whichever step failed.
TEST_F(ProcessSlotsTest, FailedLaunchesLeaveTheSlotEmptyWithoutThePause) {
    struct Case {
        const char* what;
        std::string config;
    };
    const Case cases[] = {
        {"section missing", "[Process1]\nCommandLine=sleep 1000\n"},
        {"key missing", "[Process0]\nWorkingDir=/\n"},
        {"empty command line", "[Process0]\nCommandLine=\n"},
        {"only blanks", "[Process0]\nCommandLine=\"      \"\n"},
        {"unbalanced quote", "[Process0]\nCommandLine=sleep '1000\n"},
        {"program not found", "[Process0]\nCommandLine=no-such-program-here 1\n"},
        {"working directory missing",
         "[Process0]\nCommandLine=sleep 1000\nWorkingDir=" + dir.file("absent") + "\n"},
    };
    for (const Case& c : cases) {
        writeConfig(c.config);
        auto start = Clock::now();
        EXPECT_EQ(startProcessSlot(0), 0) << c.what;
        // An occupied slot's start returns 0 too, so the result alone would not prove that nothing
        // was launched; the empty handle does.
        EXPECT_EQ(processSlots[0].process.handle, 0u) << c.what;
        EXPECT_LT(millisecondsSince(start), 900) << c.what << ": a failed launch paused";
    }
}

TEST_F(ProcessSlotsTest, StopOfAnEmptySlotReturnsAtOnce) {
    auto start = Clock::now();
    stopProcessSlot(0);
    EXPECT_LT(millisecondsSince(start), 90) << "an empty slot's stop paused";
    EXPECT_EQ(processSlots[0].process.handle, 0u);
}

TEST_F(ProcessSlotsTest, StopSendsTheQuitRequestFirstAndKillsWhatIgnoresIt) {
    std::string logPath = dir.file("log.txt");
    // The sleep runs in the background because a shell defers a trap until its foreground command
    // ends, whereas a trapped signal interrupts wait at once. The trap then ends the sleep itself.
    writeScript(dir.file("polite.sh"), "trap 'echo quit >> \"" + logPath +
                                           "\"; kill $!; exit 0' TERM\nsleep 1000 &\nwait $!\n");
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores
    // SIGTERM as well and only SIGKILL can end it.
    writeScript(dir.file("stubborn.sh"), "trap '' TERM\nexec sleep 1000\n");
    writeConfig("[Process0]\nCommandLine=" + dir.file("polite.sh") +
                "\n[Process1]\nCommandLine=" + dir.file("stubborn.sh") + "\n");
    ASSERT_EQ(startProcessSlot(0), 1);
    ASSERT_EQ(startProcessSlot(1), 1);
    // The ids are copied before the stops, which empty the slots.
    int polite = static_cast<int>(processSlots[0].process.processId);
    int stubborn = static_cast<int>(processSlots[1].process.processId);

    stopProcessSlot(0);
    stopProcessSlot(1);

    // SIGKILL cannot be trapped, so this line in the log proves that SIGTERM arrived first and
    // that the script had time to act on it.
    EXPECT_EQ(log(), "quit\n");
    EXPECT_TRUE(reaped(polite)) << "state " << processState(polite);
    EXPECT_TRUE(reaped(stubborn)) << "state " << processState(stubborn);
    EXPECT_EQ(processSlots[0].process.handle, 0u);
    EXPECT_EQ(processSlots[1].process.handle, 0u);
}

// A zombie keeps its pid reserved until its parent waits for it. While the slot leaves it
// unreaped, a later signal to that pid cannot reach an unrelated process.
TEST_F(ProcessSlotsTest, ProcessThatEndedByItselfStaysUnreapedUntilItsSlotIsStopped) {
    writeConfig("[Process0]\nCommandLine=sh -c 'exit 3'\n");
    ASSERT_EQ(startProcessSlot(0), 1);
    int pid = static_cast<int>(processSlots[0].process.processId);
    // The launch pause gave it time to end; its id stays held by the slot.
    EXPECT_TRUE(waitUntil(2000, [&] { return processState(pid) == 'Z'; }))
        << "state " << processState(pid);

    // The process has already ended, so the stop has only to collect it and must not sit out a
    // wait for it to react.
    auto start = Clock::now();
    stopProcessSlot(0);
    EXPECT_TRUE(reaped(pid)) << "state " << processState(pid);
    EXPECT_EQ(processSlots[0].process.handle, 0u);
    EXPECT_LT(millisecondsSince(start), 900);
}

// Each start reads the configuration anew, so rewriting the file between two restarts is enough to
// change what runs.
TEST_F(ProcessSlotsTest, EditedCommandLineTakesEffectAtTheNextStart) {
    std::string script = loggingScript("log.sh");
    writeConfig("[Process0]\nCommandLine=" + script + " first\n");
    ASSERT_EQ(restartProcessSlot(0), 1);  // empty slot: the stop is skipped
    int first = static_cast<int>(processSlots[0].process.processId);

    writeConfig("[Process0]\nCommandLine=" + script + " second\n");
    ASSERT_EQ(restartProcessSlot(0), 1);
    int second = static_cast<int>(processSlots[0].process.processId);

    EXPECT_TRUE(reaped(first));
    EXPECT_NE(processState(second), 0);
    // The exact text proves that there were just two launches, in this order, and that each logged
    // pid is the one the slot recorded.
    EXPECT_EQ(log(),
              "first " + std::to_string(first) + "\nsecond " + std::to_string(second) + "\n");
}

TEST_F(ProcessSlotsTest, WorkingDirIsConfiguredOrTheServiceDirectoryOfTheMoment) {
    std::filesystem::create_directories(dir.file("configured"));
    std::filesystem::create_directories(dir.file("current"));
    // The temporary directory may be reached through a symlink, while /proc shows the resolved
    // path; the expected paths are therefore built from the canonical one.
    std::string resolved = std::filesystem::canonical(dir.path()).string();
    writeConfig("[Process0]\nCommandLine=sleep 1000\nWorkingDir=" + dir.file("configured") +
                "\n[Process1]\nCommandLine=sleep 1000\nWorkingDir=\n");

    // The directory is changed only around the two starts and the results are asserted after it is
    // restored. An ASSERT in between would leave the whole test program in a directory that is
    // about to be deleted.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.file("current"));
    int startedFirst = startProcessSlot(0);
    int startedSecond = startProcessSlot(1);
    std::filesystem::current_path(previous);

    ASSERT_EQ(startedFirst, 1);
    ASSERT_EQ(startedSecond, 1);
    // Both starts ran while "current" was the working directory, so slot 0 shows that a configured
    // directory wins and slot 1 that an empty setting inherits.
    EXPECT_EQ(cwdOf(static_cast<int>(processSlots[0].process.processId)), resolved + "/configured");
    EXPECT_EQ(cwdOf(static_cast<int>(processSlots[1].process.processId)), resolved + "/current");
}

TEST_F(ProcessSlotsTest, ChildStartsWithEmptyMaskDefaultDispositionsAndOnlyStandardDescriptors) {
    // The service blocks its control signals, ignores SIGPIPE and may hold
    // descriptors opened without close-on-exec; the child must see none of it.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP, SIGCONT})
        sigaddset(&blocked, signal);
    sigset_t previousMask;
    // A blocked mask and ignored dispositions both survive fork and exec, so they reach the
    // managed program unless the launch resets them.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    auto previousPipe = signal(SIGPIPE, SIG_IGN);
    auto previousInt = signal(SIGINT, SIG_IGN);
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // A number of 3 or more shows that the descriptor is an extra one and has not filled a gap
    // among the three standard ones.
    ASSERT_GE(leaked, 3);

    writeConfig("[Process0]\nCommandLine=sleep 1000\n");
    int started = startProcessSlot(0);

    // All process-wide state is put back before the result is asserted, so a failed start cannot
    // disturb the tests that follow.
    close(leaked);
    signal(SIGINT, previousInt);
    signal(SIGPIPE, previousPipe);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    ASSERT_EQ(started, 1);
    int pid = static_cast<int>(processSlots[0].process.processId);
    // The field is a hexadecimal mask in which signal n is bit n-1: a blocked SIGHUP (1) would
    // show as a final 1, an ignored SIGPIPE (13) as 1000 at the end of SigIgn.
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    // Every disposition at its default, the C library's reserved signals
    // (32 up to SIGRTMIN) included.
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(descriptorsOf(pid), (std::set<int>{0, 1, 2}));
}

TEST_F(ProcessSlotsTest, ChildGetsTheEnvironmentWithoutTheServiceManagersSocket) {
    setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    setenv("VORNICK_TEST_MARK", "kept", 1);
    writeConfig("[Process0]\nCommandLine=/bin/sh -c 'env > " + dir.file("env.txt") +
                "; exec sleep 1000'\n");
    // The child takes its environment at launch, so both variables can be removed from the test
    // program right afterwards.
    int started = startProcessSlot(0);
    unsetenv("NOTIFY_SOCKET");
    unsetenv("VORNICK_TEST_MARK");
    ASSERT_EQ(started, 1);
    std::string environment = readFile(dir.file("env.txt"));
    // The trailing newline makes the match cover the complete value.
    EXPECT_NE(environment.find("VORNICK_TEST_MARK=kept\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("NOTIFY_SOCKET"), std::string::npos) << environment;
}

TEST_F(ProcessSlotsTest, StopEndsTheWholeProcessTreeOfItsOwnGroup) {
    // The managed process starts a child of its own that ignores nothing but
    // outlives its parent unless the whole group is signalled.
    std::string childPid = dir.file("child.pid");
    writeConfig("[Process0]\nCommandLine=/bin/sh -c 'sleep 1000 & echo $! > " + childPid +
                "; wait'\n");
    ASSERT_EQ(startProcessSlot(0), 1);
    int pid = static_cast<int>(processSlots[0].process.processId);
    // A group whose id equals the pid lets one signal to that group reach the process and the
    // children that stay in it.
    EXPECT_EQ(getpgid(pid), pid) << "not in a process group of its own";
    int child = 0;
    // The shell creates the file before echo fills it. An empty read leaves the number at 0, and
    // the wait tries again.
    ASSERT_TRUE(testsupport::waitUntil(5000, [&] {
        std::istringstream(readFile(childPid)) >> child;
        return child > 0;
    }));
    EXPECT_EQ(getpgid(child), pid);

    stopProcessSlot(0);
    EXPECT_TRUE(reaped(pid));
    // The grandchild is not ours to reap: gone, or a zombie waiting for init.
    EXPECT_TRUE(testsupport::waitUntil(5000, [&] {
        char state = processState(child);
        return state == 0 || state == 'Z';
    })) << "the managed process's own child survived the stop";
}

TEST(LaunchProcess, SaysWhyALaunchFailed) {
    struct Case {
        const char* commandLine;
        const char* workingDir;
        const char* reason;
    };
    // The reason names the part that failed: only the first word of the command line for a
    // program, and a "working directory" prefix for a directory, since both end in the same system
    // message.
    const Case cases[] = {
        {"/no/such/program", "", "/no/such/program: No such file or directory"},
        {"no-such-program-here 1", "", "no-such-program-here: No such file or directory"},
        {"sleep 1", "/no/such/dir", "working directory /no/such/dir: No such file or directory"},
        {"sleep '1", "", "the command line has an unbalanced quote or a trailing backslash"},
    };
    for (const Case& c : cases) {
        ProcessHandle process;
        std::string reason;
        EXPECT_FALSE(launchProcess(c.commandLine, c.workingDir, &process, &reason))
            << c.commandLine;
        EXPECT_EQ(reason, c.reason);
        EXPECT_FALSE(holdsProcess(process));
    }
}

TEST_F(ProcessSlotsTest, StartOfAnOccupiedSlotKeepsItsProcess) {
    std::string script = loggingScript("log.sh");
    writeConfig("[Process0]\nCommandLine=" + script + " run\n");
    ASSERT_EQ(startProcessSlot(0), 1);
    int first = static_cast<int>(processSlots[0].process.processId);
    // The configuration is still valid and launchable, so this 0 can only come from the slot being
    // occupied.
    EXPECT_EQ(startProcessSlot(0), 0);
    EXPECT_EQ(static_cast<int>(processSlots[0].process.processId), first);
    stopProcessSlot(0);
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(log(), "run " + std::to_string(first) + "\n") << "the second start launched";
}

// The lock is recursive, so the holder could take it again without waiting; only a second thread
// can show the exclusion.
TEST_F(ProcessSlotsTest, SlotOperationWaitsWhileAnotherThreadHoldsTheLock) {
    std::string script = loggingScript("log.sh");
    writeConfig("[Process0]\nCommandLine=" + script + " bounced\n");
    std::thread other;
    {
        std::lock_guard<std::recursive_mutex> held(processSlotLock);
        other = std::thread([] { restartProcessSlot(0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // EXPECT rather than ASSERT: returning here would destroy a joinable thread, which
        // terminates the program.
        EXPECT_EQ(log(), "") << "the restart ran while the lock was held";
    }
    // The join stands outside the guard's scope, because the restart cannot finish until the lock
    // is released.
    other.join();
    EXPECT_EQ(log().rfind("bounced ", 0), 0u) << log();
}

// A file that exists but cannot be read is no empty configuration: a
// restart leaves the running processes as they are, where taking it for
// "no command line" would stop them and start nothing.
TEST_F(ProcessSlotsTest, RestartsLeaveTheProcessesAloneWhileTheConfigurationCannotBeRead) {
    static rlimit saved{};
    struct Case {
        const char* what;
        void (*spoil)(const std::string& path);
        void (*mend)();  // right after the restarts, before anything else opens a file
    };
    const Case cases[] = {
        {"a directory in its place",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         [] {}},
        {"saved as UTF-16 BE",
         [](const std::string& path) {
             std::string bytes = "\xFE\xFF";
             for (char c : std::string("[Process0]\nCommandLine=sleep 1\n")) {
                 bytes += '\0';
                 bytes += c;
             }
             writeFile(path, bytes);
         },
         [] {}},
        // The service's own descriptors used up (a flood of connections).
        {"too many open files",
         [](const std::string&) {
             getrlimit(RLIMIT_NOFILE, &saved);
             rlimit none = saved;
             none.rlim_cur = 3;
             setrlimit(RLIMIT_NOFILE, &none);
         },
         [] { setrlimit(RLIMIT_NOFILE, &saved); }},
    };
    std::string script = loggingScript("log.sh");
    for (const Case& c : cases) {
        std::filesystem::remove_all(configPath);
        writeConfig("[Process0]\nCommandLine=" + script +
                    " zero\n[Process1]\nCommandLine=" + script + " one\n");
        ASSERT_EQ(restartProcessSlot(0), 1) << c.what;
        ASSERT_EQ(restartProcessSlot(1), 1) << c.what;
        uint32_t pids[] = {processSlots[0].process.processId, processSlots[1].process.processId};
        c.spoil(configPath);

        SlotStart outcome = SlotStart::Launched;
        EXPECT_EQ(restartProcessSlot(0, &outcome), 0) << c.what;
        restartBothProcessSlots();
        c.mend();
        EXPECT_EQ(outcome, SlotStart::ConfigUnreadable) << c.what;
        for (int index = 0; index < kProcessSlotCount; ++index) {
            EXPECT_EQ(processSlots[index].process.processId, pids[index]) << c.what;
            EXPECT_EQ(processSlots[index].state, SlotState::Running) << c.what;
            EXPECT_NE(processState(static_cast<int>(pids[index])), 0) << c.what;
        }
        stopProcessSlot(0);
        stopProcessSlot(1);
    }
}

// The parent-death signal follows the thread that forked: a process
// launched from a thread that ends is killed with it. This is why the
// service launches only on the supervisor's worker, which never ends.
TEST(LaunchProcess, ProcessDiesWithTheThreadThatLaunchedIt) {
    ProcessHandle process;
    std::thread([&process] { ASSERT_TRUE(launchProcess("sleep 1000", "", &process)); }).join();
    ASSERT_TRUE(holdsProcess(process));
    int exitStatus = 0;
    int signal = 0;
    EXPECT_TRUE(waitUntil(5000, [&] { return processHasEnded(process, &exitStatus, &signal); }))
        << "the process outlived the thread that launched it";
    EXPECT_EQ(signal, SIGKILL);
    releaseProcess(&process);
}

TEST(SplitCommandLine, SplitsLikeAShellWithoutExpansion) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Inside double quotes a backslash escapes only $, `, " and itself, so "a\b" keeps its
    // backslash; inside single quotes it escapes nothing. A pair of quotes with nothing between
    // them still makes an empty word.
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"sleep 1000", {"sleep", "1000"}},
        {"  a \t b  c  ", {"a", "b", "c"}},
        {"'a b' c", {"a b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\\ b", {"a b"}},
        {"\\'a\\\"", {"'a\""}},
        {"''", {""}},
        {"a '' \"\" b", {"a", "", "", "b"}},
        {"x'y'\"z\"w", {"xyzw"}},
        {"'a\\b \"c\"'", {"a\\b \"c\""}},
        {"\"it's\"", {"it's"}},
        {"\"a\\b\"", {"a\\b"}},
        {"\"\\$ \\` \\\" \\\\\"", {"$ ` \" \\"}},
        {"$HOME *.txt ~ a|b;c >out &", {"$HOME", "*.txt", "~", "a|b;c", ">out", "&"}},
        {"#not-a-comment x", {"#not-a-comment", "x"}},
    };
    for (const Case& c : cases) {
        // The old entry must disappear, which shows that the result replaces the list rather than
        // extending it.
        std::vector<std::string> words{"stale"};
        EXPECT_TRUE(splitCommandLine(c.line, &words)) << c.line;
        EXPECT_EQ(words, c.words) << c.line;
    }
}

TEST(SplitCommandLine, RefusesUnbalancedQuotesAndATrailingBackslash) {
    // In the third line the closing quote is escaped, so the string stays open; in the last one a
    // closed pair is followed by a quote that is not.
    for (const char* line : {"'abc", "a \"b", "\"a\\\"", "abc\\", "'a'\"b"}) {
        std::vector<std::string> words;
        EXPECT_FALSE(splitCommandLine(line, &words)) << line;
    }
}

// Blank lines split successfully into no words, as the table above shows, so the refusal has to
// come from the launch.
TEST(LaunchProcess, EmptyWordListIsAFailedLaunch) {
    ProcessHandle process;
    EXPECT_FALSE(launchProcess("", "", &process));
    EXPECT_FALSE(launchProcess("  \t", "", &process));
    EXPECT_FALSE(holdsProcess(process));
}

}  // namespace
