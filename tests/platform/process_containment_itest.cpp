// How the real service keeps each managed process's tree together: in a
// control group per slot when it runs in a writable cgroup v2 directory of
// its own, in a process group per process otherwise. Each managed process
// is a script that starts a setsid daemon (a session and process group of
// its own) and a plain background child, logging
//   "start <slot> <pid> <child pid>" and "daemon <slot> <pid>".

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/files.h"
#include "support/process_log.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace {

using testsupport::readFile;
using testsupport::ServiceProcess;
using testsupport::waitUntil;

constexpr int kBounces = 3;

// Gone, or a zombie that is no longer ours to reap.
bool processGone(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    return end == std::string::npos || stat.compare(end + 2, 1, "Z") == 0;
}

// The cgroup v2 path of a process, "" when it has none.
std::string cgroupOf(int pid) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return "";
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

class ProcessContainmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = service.file("slot.sh");
        testsupport::writeFile(script,
                               "#!/bin/sh\n"
                               "log='" +
                                   service.file("log.txt") +
                                   "'\n"
                                   "setsid sh -c 'echo \"daemon $1 $$\" >> \"$0\"; exec sleep "
                                   "1000' \"$log\" \"$1\" &\n"
                                   "sleep 1000 &\n"
                                   "echo \"start $1 $$ $!\" >> \"$log\"\n"
                                   "trap 'exit 0' TERM\n"
                                   "while :; do sleep 60 & wait $!; done\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        service.writeConfig("[Process0]\nCommandLine=" + script +
                            " 0\n[Process1]\nCommandLine=" + script + " 1\n");
    }

    // Word `column` (0-based, a pid) of every log line of `kind`, for
    // `slot` unless that is -1.
    std::vector<int> pidsOf(const std::string& kind, size_t column, int slot = -1) const {
        std::vector<int> pids;
        for (const std::string& line : testsupport::processLogLines(service.file("log.txt"))) {
            std::istringstream in(line);
            std::vector<std::string> words;
            for (std::string word; in >> word;) words.push_back(word);
            if (words.size() <= column || words[0] != kind) continue;
            if (slot >= 0 && words[1] != std::to_string(slot)) continue;
            pids.push_back(std::stoi(words[column]));
        }
        return pids;
    }

    // Waits until slot `slot` has logged `count` starts and daemons.
    bool waitForStarts(int slot, size_t count) const {
        return waitUntil(10000, [&] {
            return pidsOf("start", 3, slot).size() >= count &&
                   pidsOf("daemon", 2, slot).size() >= count;
        });
    }

    // Bounces slot 0 until it has been started `count` times in all.
    void bounceUntil(size_t count) {
        while (pidsOf("start", 2, 0).size() < count) {
            size_t before = pidsOf("start", 2, 0).size();
            EXPECT_EQ(testsupport::request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
            ASSERT_TRUE(waitForStarts(0, before + 1)) << "the bounce started nothing";
        }
    }

    // The directory that the service's start line names ("" without one):
    // the hierarchy may be mounted more than once, and the service takes
    // the first mount it can reach.
    std::string controlGroupDirectory() const {
        const std::string line = "managed processes run in control groups under ";
        if (!service.waitForOutput(line)) return "";
        std::string output = service.output();
        size_t start = output.find(line) + line.size();
        return output.substr(start, output.find('\n', start) - start);
    }

    ServiceProcess service;
};

// A cgroup v2 hierarchy mounted in a private mount namespace, and a
// directory in it for the service under test; empty `skipReason` when set up.
class ControlGroupFixture {
public:
    ControlGroupFixture() {
        if (geteuid() != 0) {
            skipReason = "mounting cgroup v2 needs root";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skipReason = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        mountPoint = mountDir.file("cgroup2");
        std::filesystem::create_directories(mountPoint);
        if (mount("none", mountPoint.c_str(), "cgroup2", 0, nullptr) != 0) {
            skipReason = std::string("cgroup v2 cannot be mounted: ") + std::strerror(errno);
            return;
        }
        mounted = true;
        std::string own = cgroupOf(getpid());
        ownProcs = mountPoint + (own == "/" ? "" : own) + "/cgroup.procs";
        directory = mountPoint + "/vornick-test-" + std::to_string(getpid());
        if (mkdir(directory.c_str(), 0755) != 0 ||
            !std::filesystem::exists(directory + "/cgroup.kill")) {
            skipReason = "no cgroup with cgroup.kill can be made";
            return;
        }
        made = true;
    }

    // A failed test may leave the service or its processes behind: the
    // directory lies in the machine's one hierarchy, so it is emptied and
    // removed whatever happened.
    ~ControlGroupFixture() {
        if (made) {
            writeText(directory + "/cgroup.kill", "1");
            waitUntil(5000, [&] {
                return readFile(directory + "/cgroup.events").find("populated 0") !=
                       std::string::npos;
            });
            for (const char* leaf : {"slot0", "slot1", "service"}) {
                rmdir((directory + "/" + leaf).c_str());
            }
            rmdir(directory.c_str());
        }
        if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
    }

    // Starts `service` alone in the directory: the test joins it for the
    // spawn and leaves it again at once.
    bool startInside(ServiceProcess& service) {
        if (!writeText(directory + "/cgroup.procs", "0")) return false;
        bool started = service.start();
        bool back = writeText(ownProcs, "0");
        return started && back;
    }

    std::string skipReason;
    std::string directory;
    std::string mountPoint;

private:
    testsupport::TempDir mountDir;
    std::string ownProcs;
    bool mounted = false;
    bool made = false;
};

TEST_F(ProcessContainmentTest, ControlGroupPerSlotEndsSetsidDaemonsAtEveryStop) {
    ControlGroupFixture cgroups;
    if (!cgroups.skipReason.empty()) GTEST_SKIP() << cgroups.skipReason;
    ASSERT_TRUE(cgroups.startInside(service));
    ASSERT_TRUE(testsupport::waitForPort(kCommandPort, 10000)) << service.output();
    // The kernel's name for the directory, relative to the hierarchy's root.
    const std::string base = cgroups.directory.substr(cgroups.mountPoint.size());
    std::string directory = controlGroupDirectory();
    ASSERT_NE(directory, "") << service.output();
    EXPECT_EQ(cgroupOf(service.pid()), base + "/service");

    ASSERT_TRUE(waitForStarts(1, 1));
    int first = pidsOf("start", 2, 1)[0];
    EXPECT_TRUE(service.waitForOutput("Process1 (pid " + std::to_string(first) +
                                      ") started: " + service.file("slot.sh") + " 1\n"))
        << service.output();

    bounceUntil(kBounces);
    if (HasFatalFailure()) return;
    std::vector<int> daemons = pidsOf("daemon", 2, 0);
    ASSERT_EQ(daemons.size(), static_cast<size_t>(kBounces));
    EXPECT_EQ(getsid(daemons.back()), daemons.back()) << "the daemon has no session of its own";
    EXPECT_EQ(cgroupOf(daemons.back()), base + "/slot0");
    EXPECT_EQ(cgroupOf(pidsOf("daemon", 2, 1)[0]), base + "/slot1");
    for (size_t i = 0; i + 1 < daemons.size(); ++i) {
        EXPECT_TRUE(waitUntil(5000, [&] { return processGone(daemons[i]); }))
            << "the daemon of start " << i << " outlived its slot's stop";
    }

    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
    for (const char* kind : {"daemon", "start"}) {
        for (int pid : pidsOf(kind, 2)) {
            EXPECT_TRUE(waitUntil(5000, [&] { return processGone(pid); }))
                << kind << " " << pid << " outlived the service's stop";
        }
    }
    for (const char* slot : {"/slot0", "/slot1"}) {
        EXPECT_EQ(readFile(directory + slot + "/cgroup.events").find("populated 1"),
                  std::string::npos)
            << slot << " is not empty";
    }
}

// A daemon that leaves its slot's control group for the service's own leaf
// (or the directory above it), which the same user may write: every stop of
// the slot ends it, and so does the service's stop.
TEST_F(ProcessContainmentTest, DaemonsThatMoveIntoTheServicesOwnControlGroupEndWithEveryStop) {
    struct Case {
        const char* what;
        const char* into;  // relative to the service's directory
    };
    const Case cases[] = {{"the service's leaf", "/service"}, {"the service's directory", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ControlGroupFixture cgroups;
        if (!cgroups.skipReason.empty()) GTEST_SKIP() << cgroups.skipReason;
        std::string log = service.file("escape.txt");
        std::filesystem::remove(log);
        std::string script = service.file("escape.sh");
        testsupport::writeFile(script,
                               "#!/bin/sh\n"
                               "setsid sh -c 'echo $$ > \"$0\" && "
                               "echo \"daemon $$\" >> \"$1\"; exec sleep 1000' \"" +
                                   cgroups.directory + c.into + "/cgroup.procs\" '" + log +
                                   "' &\nexec sleep 1000\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        service.writeConfig("[Process0]\nCommandLine=" + script + "\n");
        ASSERT_TRUE(cgroups.startInside(service));
        ASSERT_TRUE(testsupport::waitForPort(kCommandPort, 10000)) << service.output();
        const std::string into = cgroups.directory.substr(cgroups.mountPoint.size()) + c.into;
        auto daemons = [&] {
            std::vector<int> pids;
            for (const std::string& line : testsupport::processLogLines(log)) {
                pids.push_back(std::stoi(line.substr(line.find(' ') + 1)));
            }
            return pids;
        };
        for (size_t round = 1; round <= static_cast<size_t>(kBounces); ++round) {
            EXPECT_EQ(testsupport::request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
            ASSERT_TRUE(waitUntil(10000, [&] { return daemons().size() >= round; }))
                << "no daemon moved out\n"
                << service.output();
            int daemon = daemons().back();
            EXPECT_EQ(cgroupOf(daemon), into) << "the daemon did not move out";
            for (size_t i = 0; i + 1 < round; ++i) {
                EXPECT_TRUE(waitUntil(5000, [&] { return processGone(daemons()[i]); }))
                    << "the daemon of bounce " << i + 1 << " outlived the slot's stops";
            }
        }
        service.sendSignal(SIGTERM);
        EXPECT_EQ(service.waitExit(), 0);
        for (int pid : daemons()) {
            EXPECT_TRUE(waitUntil(5000, [&] { return processGone(pid); }))
                << "daemon " << pid << " outlived the service's stop";
            kill(pid, SIGKILL);
        }
    }
}

TEST_F(ProcessContainmentTest, ProcessThatCannotJoinItsControlGroupIsNotLaunched) {
    ControlGroupFixture cgroups;
    if (!cgroups.skipReason.empty()) GTEST_SKIP() << cgroups.skipReason;
    ASSERT_TRUE(cgroups.startInside(service));
    ASSERT_TRUE(testsupport::waitForPort(kCommandPort, 10000)) << service.output();
    // A file system over slot 0's control group leaves it without its
    // cgroup.procs: the child cannot join, and says so before any exec.
    std::string directory = controlGroupDirectory();
    ASSERT_NE(directory, "") << service.output();
    std::string slot0 = directory + "/slot0";
    ASSERT_EQ(mkdir(slot0.c_str(), 0755), 0);
    ASSERT_EQ(mount("none", slot0.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    bool covered = true;
    struct Uncover {
        const std::string& path;
        const bool& covered;
        ~Uncover() {
            if (covered) umount2(path.c_str(), MNT_DETACH);
        }
    } uncover{slot0, covered};
    EXPECT_EQ(testsupport::request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
    EXPECT_TRUE(service.waitForOutput("Process0 could not be launched: control group " + slot0 +
                                      "/cgroup.procs: No such file or directory\n"))
        << service.output();
    EXPECT_TRUE(pidsOf("start", 2, 0).empty()) << "the program ran outside its control group";

    ASSERT_EQ(umount2(slot0.c_str(), MNT_DETACH), 0);
    covered = false;
    bounceUntil(1);
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
}

TEST_F(ProcessContainmentTest, ProcessGroupsWithoutAControlGroupOfTheServicesOwn) {
    // The test's own cgroup holds the test as well: not the service's to divide.
    service.startAndWaitListening();
    if (HasFatalFailure()) return;
    EXPECT_NE(service.output().find("managed processes run in process groups ("), std::string::npos)
        << service.output();
    // What process groups cannot do, said where the administrator looks.
    EXPECT_NE(service.output().find(
                  "; a daemon that leaves its process group (setsid) is not stopped with it)\n"),
              std::string::npos)
        << service.output();
    ASSERT_TRUE(waitForStarts(1, 1));

    bounceUntil(kBounces);
    if (HasFatalFailure()) return;
    std::vector<int> children = pidsOf("start", 3, 0);
    std::vector<int> starts = pidsOf("start", 2, 0);
    EXPECT_EQ(getpgid(children.back()), starts.back()) << "the child is not in its group";
    for (size_t i = 0; i + 1 < children.size(); ++i) {
        EXPECT_TRUE(waitUntil(5000, [&] { return processGone(children[i]); }))
            << "the child of start " << i << " outlived its group's stop";
    }

    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
    for (int pid : pidsOf("start", 3)) {
        EXPECT_TRUE(waitUntil(5000, [&] { return processGone(pid); }))
            << "child " << pid << " outlived the service's stop";
    }
}

}  // namespace

namespace {

// Killed with no chance to stop anything, the service still takes its
// managed processes with it: the parent-death signal. (Their own children,
// like any daemon, are the control group's to end.)
TEST_F(ProcessContainmentTest, ManagedProcessesDieWithAServiceThatIsKilled) {
    service.startAndWaitListening();
    if (HasFatalFailure()) return;
    bounceUntil(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitForStarts(1, 1));
    std::vector<int> managed = pidsOf("start", 2);
    ASSERT_EQ(managed.size(), 2u);

    service.sendSignal(SIGKILL);
    service.waitExit();
    for (int pid : managed) {
        EXPECT_TRUE(waitUntil(5000, [&] { return processGone(pid); }))
            << "managed process " << pid << " outlived the killed service";
    }
}

}  // namespace
