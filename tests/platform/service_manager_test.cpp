// The dispatcher in-process: control signals that arrive while the service is
// still starting wait until it has reported itself running.
//
// The dispatcher is process-wide and runs once per process, so this file
// holds a single test.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/service_manager.h"
#include "support/files.h"
#include "support/notify_socket.h"

namespace {

ServiceStatusHandle handle = 0;
ServiceStatus status{};
std::atomic<bool> startFinished{false};
std::atomic<bool> handlerRanDuringStart{false};
std::vector<uint32_t> codes;

void handler(uint32_t code) {
    if (!startFinished.load()) handlerRanDuringStart = true;
    codes.push_back(code);
    if (code == 1) status.currentState = kServiceStopped;
    setServiceStatus(handle, status);
}

// Signals itself before its first report, then takes its time to start, as a
// service does that launches a process and reads its settings.
void slowStartingService(int, char**) {
    status.currentState = kServiceStartPending;
    handle = registerServiceControlHandler("test", handler);
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGTERM);
    usleep(300 * 1000);
    status.currentState = kServiceRunning;
    startFinished = true;
    setServiceStatus(handle, status);
}

TEST(ServiceDispatcher, HoldsControlCodesUntilTheServiceHasReportedRunning) {
    testsupport::TempDir dir;
    testsupport::NotifySocket notify(dir.file("notify"));
    setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);

    EXPECT_TRUE(startServiceDispatcher("test", slowStartingService));

    EXPECT_FALSE(handlerRanDuringStart.load())
        << "a control code reached the handler before the running report";
    EXPECT_EQ(codes, (std::vector<uint32_t>{128, 1}));
    EXPECT_EQ(notify.receive(1000), "READY=1\nSTATUS=running");
    EXPECT_EQ(notify.receive(1000), "READY=1\nSTATUS=running");
    EXPECT_EQ(notify.receive(1000), "STOPPING=1\nSTATUS=stopped");
    unsetenv("NOTIFY_SOCKET");
}

}  // namespace
