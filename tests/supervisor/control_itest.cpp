// Managed processes of the real service under its control signals and the
// bounce command. Each managed process is a small shell script that logs
// "start <slot> <pid> <cwd>" when it begins and "stop <slot> <pid>" when the
// quit request reaches it, so the log shows every slot action in order.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_log.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace {

using testsupport::ServiceProcess;
using testsupport::waitUntil;

const std::string kRunning = "READY=1\nSTATUS=running";
const std::string kPaused = "STATUS=paused";
const std::string kStopped = "STOPPING=1\nSTATUS=stopped";

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// "state" letter and parent of a process, from /proc/PID/stat; state 0 when
// the process is gone.
struct ProcStat {
    char state = 0;
    int parent = 0;
};

ProcStat procStat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    ProcStat result;
    if (end == std::string::npos) return result;
    std::istringstream rest(stat.substr(end + 2));
    rest >> result.state >> result.parent;
    return result;
}

std::vector<int> zombieChildrenOf(int parent) {
    std::vector<int> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        ProcStat stat = procStat(std::stoi(name));
        if (stat.parent == parent && stat.state == 'Z') zombies.push_back(std::stoi(name));
    }
    return zombies;
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string script = service.file("child.sh");
        testsupport::writeFile(
            script,
            "#!/bin/sh\n"
            "log='" +
                service.file("log.txt") +
                "'\n"
                "echo \"start $1 $$ $(pwd -P)\" >> \"$log\"\n"
                "trap 'echo \"stop $1 $$\" >> \"$log\"; kill $! 2>/dev/null; exit 0' TERM\n"
                "while :; do sleep 60 & wait $!; done\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(service.file("work1"));
        service.writeConfig("[Process0]\nCommandLine=" + script + " 0\nWorkingDir=\n" +
                            "[Process1]\nCommandLine=" + script +
                            " 1\nWorkingDir=" + service.file("work1") + "\n");
    }

    std::vector<std::string> logLines() const {
        return testsupport::processLogLines(service.file("log.txt"));
    }

    // Log lines written since the last call.
    std::vector<std::string> newLogLines() {
        std::vector<std::string> lines = logLines();
        std::vector<std::string> fresh(
            lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end());
        seen = lines.size();
        return fresh;
    }

    int lastStart(int slot) const { return testsupport::lastStartPid(logLines(), slot); }

    std::string start(int slot, int pid, const std::string& cwd) const {
        return "start " + std::to_string(slot) + " " + std::to_string(pid) + " " + cwd;
    }
    static std::string stop(int slot, int pid) {
        return "stop " + std::to_string(slot) + " " + std::to_string(pid);
    }

    // Sends a signal and expects exactly the one report that the code makes.
    void expectReport(const std::string& what, const std::string& report, const auto& send) {
        send();
        auto datagram = service.nextNotify();
        ASSERT_TRUE(datagram.has_value()) << what << ": no report";
        EXPECT_EQ(*datagram, report) << what;
    }

    ServiceProcess service;
    size_t seen = 0;
};

TEST_F(ControlTest, ControlCodesActOnTheSlotsInOrderAndReportOnce) {
    service.startAndWaitListening();
    if (HasFatalFailure()) return;
    const std::string serviceDir = std::filesystem::canonical(service.dir()).string();
    const std::string work1 = std::filesystem::canonical(service.file("work1")).string();

    // Slot 1 is running by the time the server listens; slot 0 is not.
    int p1 = lastStart(1);
    ASSERT_NE(p1, 0) << "log: " << joined(logLines());
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{start(1, p1, work1)}));
    EXPECT_NE(procStat(p1).state, 0);
    EXPECT_NE(procStat(p1).state, 'Z');

    expectReport("SIGUSR1", kRunning, [&] { service.sendSignal(SIGUSR1); });
    int a = lastStart(0);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{start(0, a, serviceDir)}));

    expectReport("SIGTSTP", kPaused, [&] { service.sendSignal(SIGTSTP); });
    EXPECT_EQ(newLogLines(), std::vector<std::string>{}) << "a pause touched a managed process";

    // Both processes are down before either starts again; the custom code
    // acts while paused and leaves the service paused.
    expectReport("SIGHUP while paused", kPaused, [&] { service.sendSignal(SIGHUP); });
    int b = lastStart(0);
    int c = lastStart(1);
    EXPECT_EQ(newLogLines(),
              (std::vector<std::string>{stop(1, p1), stop(0, a), start(0, b, serviceDir),
                                        start(1, c, work1)}));

    expectReport("interrogate", kPaused, [&] { service.sendControlCode(4); });
    expectReport("SIGCONT", kRunning, [&] { service.sendSignal(SIGCONT); });

    // A process that ends by itself stays the service's unreaped child until
    // its slot's next stop, which reaps it.
    kill(b, SIGKILL);
    EXPECT_TRUE(waitUntil(5000, [&] { return procStat(b).state == 'Z'; }))
        << "state " << procStat(b).state;
    expectReport("SIGUSR1 after the process died", kRunning, [&] { service.sendSignal(SIGUSR1); });
    int d = lastStart(0);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{start(0, d, serviceDir)}));
    EXPECT_EQ(procStat(b).state, 0) << "the dead process was not reaped";

    expectReport("SIGUSR2", kRunning, [&] { service.sendSignal(SIGUSR2); });
    int e = lastStart(1);
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{stop(1, c), start(1, e, work1)}));

    for (int code : {130, 254, 256, 0x7fffffff}) {
        expectReport("code " + std::to_string(code), kRunning,
                     [&] { service.sendControlCode(code); });
    }
    expectReport("SIGRTMIN without a value", kRunning, [&] { service.sendSignal(SIGRTMIN); });
    EXPECT_EQ(newLogLines(), std::vector<std::string>{})
        << "a code without slot actions touched a process";

    auto extra = service.nextNotify(300);
    EXPECT_FALSE(extra.has_value()) << "an extra report: " << *extra;
    EXPECT_EQ(zombieChildrenOf(service.pid()), std::vector<int>{});
    EXPECT_NE(procStat(d).state, 0);
    EXPECT_NE(procStat(e).state, 0);
}

TEST_F(ControlTest, BounceAndControlCodesNeverInterleaveAndStopEndsBothProcessesFirst) {
    service.startAndWaitListening();
    if (HasFatalFailure()) return;
    const std::string serviceDir = std::filesystem::canonical(service.dir()).string();
    const std::string work1 = std::filesystem::canonical(service.file("work1")).string();
    int p1 = lastStart(1);
    ASSERT_NE(p1, 0);
    newLogLines();

    // A control code that arrives during a bounce waits for its end: when
    // the bounce's connection closes, the code has started nothing yet.
    int bounce = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(bounce, 0);
    ASSERT_TRUE(testsupport::sendText(bounce, "bounce\r\n\r\n"));
    ASSERT_TRUE(waitUntil(5000, [&] { return lastStart(0) != 0; }))
        << "the bounce launched nothing";
    int a = lastStart(0);
    service.sendSignal(SIGHUP);
    bool closed = false;
    std::string reply = testsupport::readUntilClose(bounce, 5000, &closed);
    std::vector<std::string> atClose = logLines();
    close(bounce);
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, "bouncing\r\n\r\n");
    int startsAtClose = 0;
    for (const std::string& line : atClose) startsAtClose += line.rfind("start ", 0) == 0;
    EXPECT_EQ(startsAtClose, 2) << "the code ran during the bounce:\n" << joined(atClose);

    auto report = service.nextNotify();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, kRunning);
    int b = lastStart(0);
    int c = lastStart(1);
    EXPECT_EQ(newLogLines(),
              (std::vector<std::string>{start(0, a, serviceDir), stop(1, p1), stop(0, a),
                                        start(0, b, serviceDir), start(1, c, work1)}));

    // A bounce that arrives during a control code's sequence waits for its
    // end: slot 1 starts before the bounce stops slot 0.
    service.sendSignal(SIGHUP);
    ASSERT_TRUE(waitUntil(5000, [&] { return lastStart(0) != b; })) << "SIGHUP restarted nothing";
    int x = lastStart(0);
    std::string lateReply = testsupport::request("bounce\r\n\r\n");
    EXPECT_EQ(lateReply, "bouncing\r\n\r\n");
    report = service.nextNotify();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, kRunning);
    int y = lastStart(1);
    int z = lastStart(0);
    EXPECT_EQ(newLogLines(),
              (std::vector<std::string>{stop(1, c), stop(0, b), start(0, x, serviceDir),
                                        start(1, y, work1), stop(0, x), start(0, z, serviceDir)}));
    EXPECT_EQ(zombieChildrenOf(service.pid()), std::vector<int>{});

    // Stop: slot 1, then slot 0, both gone before the one stopped report.
    service.sendSignal(SIGTERM);
    report = service.nextNotify();
    bool firstGone = procStat(y).state == 0;
    bool secondGone = procStat(z).state == 0;
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report, kStopped);
    EXPECT_TRUE(firstGone) << "slot 1's process outlived the stopped report";
    EXPECT_TRUE(secondGone) << "slot 0's process outlived the stopped report";
    EXPECT_EQ(newLogLines(), (std::vector<std::string>{stop(1, y), stop(0, z)}));
    EXPECT_EQ(service.waitExit(), 0);
    auto extra = service.nextNotify(300);
    EXPECT_FALSE(extra.has_value()) << "a report after the stop: " << *extra;
}

}  // namespace

namespace {

// A configuration file that exists but cannot be read is no empty one: a
// reload, a bounce or a restart code leaves the running processes alone and
// the journal names the file and the reason; once it reads again, the
// restarts work as ever.
TEST_F(ControlTest, RestartsLeaveTheProcessesRunningWhileTheConfigurationCannotBeRead) {
    service.startAndWaitListening();
    if (HasFatalFailure()) return;
    expectReport("SIGUSR1", kRunning, [&] { service.sendSignal(SIGUSR1); });
    newLogLines();
    int p0 = lastStart(0);
    int p1 = lastStart(1);

    const std::string config = service.file("VornickServices.cfg");
    const std::string saved = testsupport::readFile(config);
    std::filesystem::remove(config);
    std::filesystem::create_directory(config);
    const std::string problem =
        "configuration file " + config + " cannot be read: it is a directory (error 21)";

    expectReport("SIGHUP", kRunning, [&] { service.sendSignal(SIGHUP); });
    EXPECT_TRUE(
        service.waitForOutput("Process0 and Process1 not restarted, left alone: " + problem + "\n"))
        << service.output();
    expectReport("SIGUSR2", kRunning, [&] { service.sendSignal(SIGUSR2); });
    EXPECT_TRUE(service.waitForOutput("Process1 not restarted, left alone: " + problem + "\n"));
    EXPECT_EQ(testsupport::request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
    EXPECT_TRUE(service.waitForOutput("Process0 not restarted, left alone: " + problem + "\n"));
    EXPECT_EQ(newLogLines(), std::vector<std::string>{}) << "a managed process was touched";
    EXPECT_NE(procStat(p0).state, 0);
    EXPECT_NE(procStat(p1).state, 0);

    std::filesystem::remove(config);
    testsupport::writeFile(config, saved);
    expectReport("SIGHUP once the file reads", kRunning, [&] { service.sendSignal(SIGHUP); });
    EXPECT_EQ(newLogLines().size(), 4u) << "both processes were not restarted";
}

// At start the defaults apply, and the journal says why once.
TEST_F(ControlTest, AConfigurationThatCannotBeReadAtStartIsToldOnceAndTheDefaultsApply) {
    const std::string config = service.file("VornickServices.cfg");
    std::filesystem::remove(config);
    std::filesystem::create_directory(config);
    service.startAndWaitListening();
    if (HasFatalFailure()) return;
    const std::string line = "configuration file " + config +
                             " cannot be read: it is a directory (error 21); defaults apply";
    EXPECT_TRUE(service.waitForOutput(line)) << service.output();
    std::string output = service.output();
    EXPECT_EQ(output.find(line), output.rfind(line)) << output;
    EXPECT_EQ(logLines(), std::vector<std::string>{}) << "a process started without settings";
}

}  // namespace
