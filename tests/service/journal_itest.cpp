// What the service tells the journal beside its numbered lines: managed
// processes that cannot be launched or that end by themselves, control codes,
// and a bounce with nothing to start.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/service_process.h"
#include "support/tcp_client.h"

namespace {

using testsupport::request;
using testsupport::ServiceProcess;

TEST(Journal, TellsLaunchFailuresEndsByItselfControlCodesAndAnEmptyBounce) {
    ServiceProcess service;
    service.writeConfig(
        "[Process1]\nCommandLine=/no/such/program --flag\n"
        "[Process0]\nCommandLine=/bin/sh -c 'exit 3'\n");
    service.startAndWaitListening();
    EXPECT_TRUE(service.waitForOutput(
        "Process1 could not be launched: /no/such/program: No such file or directory\n"))
        << service.output();

    EXPECT_EQ(request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
    EXPECT_TRUE(service.waitForOutput(") ended by itself: exit status 3\n")) << service.output();
    size_t first = service.output().find("ended by itself");
    std::string ended = service.output().substr(service.output().rfind('\n', first) + 1);
    EXPECT_EQ(ended.rfind("Process0 (pid ", 0), 0u) << ended;

    // An edit to an empty command line: the next bounce has nothing to start.
    service.writeConfig("[Process0]\nCommandLine=\n");
    EXPECT_EQ(request("bounce\r\n\r\n"), "bouncing\r\n\r\n");
    EXPECT_TRUE(
        service.waitForOutput("bounce: Process0 has no command line; nothing was started\n"))
        << service.output();
    EXPECT_EQ(service.output().find("ended by itself", first + 1), std::string::npos)
        << "an end was told twice: " << service.output();

    service.sendSignal(SIGUSR2);
    EXPECT_TRUE(service.waitForOutput("control code 129 received\n")) << service.output();
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
    EXPECT_NE(service.output().find("control code 1 received\n"), std::string::npos);
}

}  // namespace
