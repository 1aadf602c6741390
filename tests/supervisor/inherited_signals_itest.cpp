// The real service started by a parent that ignores SIGCHLD: the ignored
// disposition survives exec, and would let the kernel reap a managed process
// that ends by itself, freeing its pid for a stranger before the slot's stop
// signals it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/protocol.h"
#include "support/files.h"
#include "support/service_process.h"

namespace {

using testsupport::ServiceProcess;

// The state letter of a process from /proc/PID/stat; 0 when it is gone.
char processState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

TEST(InheritedSignals, ProcessThatEndedByItselfStaysUnreapedWhenTheParentIgnoredSigchld) {
    ServiceProcess service;
    std::string pidFile = service.file("slot1.pid");
    service.writeConfig("[Process1]\nCommandLine=/bin/sh -c 'echo $$ > " + pidFile + "'\n");

    signal(SIGCHLD, SIG_IGN);
    bool started = service.start();
    signal(SIGCHLD, SIG_DFL);
    ASSERT_TRUE(started);
    ASSERT_EQ(service.nextNotify(), "READY=1\nSTATUS=running");
    ASSERT_TRUE(
        service.waitForOutput("Listening on port " + std::to_string(kCommandPort) + "...\n"))
        << service.output();

    int pid = 0;
    std::istringstream(testsupport::readFile(pidFile)) >> pid;
    ASSERT_GT(pid, 0) << "slot 1 wrote no pid";
    EXPECT_EQ(processState(pid), 'Z')
        << "slot 1's ended process was reaped before its slot was stopped";

    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.nextNotify(), "STOPPING=1\nSTATUS=stopped");
    EXPECT_EQ(service.waitExit(), 0);
}

}  // namespace
