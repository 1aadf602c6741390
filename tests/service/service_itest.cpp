// The real service binary: start from its own directory, status reports,
// version replies, peer filter, a burst of clients, bind failure and stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/service_process.h"
#include "support/tcp_client.h"

using testsupport::request;
using testsupport::ServiceProcess;
using testsupport::writeFile;

namespace {

// The output after the start's first line, which says how the managed
// processes are kept together (that depends on the machine).
std::string outputAfterContainmentLine(const ServiceProcess& service) {
    std::string output = service.output();
    const std::string line = "managed processes run in ";
    EXPECT_EQ(output.rfind(line, 0), 0u) << output;
    size_t end = output.find('\n');
    return end == std::string::npos ? output : output.substr(end + 1);
}

TEST(ServiceStart, ExitsWithOneWhenTheNameHasNoThreeCharacterExtension) {
    for (const char* name : {"vornick-controller", "vornick.bi", "vornick.binx"}) {
        ServiceProcess service(name);
        ASSERT_TRUE(service.start());
        EXPECT_EQ(service.waitExit(), 1) << name;
        EXPECT_FALSE(service.nextNotify(200).has_value()) << name << " must not report a status";
        EXPECT_EQ(service.output(), "") << name;
    }
}

TEST(ServiceStart, AnswersItsVersionWithoutStartingAsAService) {
    ServiceProcess service;
    ASSERT_TRUE(service.start("", {"--version"}));
    EXPECT_EQ(service.waitExit(), 0);
    EXPECT_EQ(service.output(), std::string(VORNICK_VERSION) + "\n");
    EXPECT_FALSE(service.nextNotify(200).has_value()) << "it reported a status";
}

TEST(ServiceStart, RunsOnDefaultsWithoutAConfigurationFileAndStopsOnSigterm) {
    ServiceProcess service;
    service.startAndWaitListening();
    // Nothing is installed at the default locations on a build machine.
    EXPECT_EQ(request("get_engine_version\r\n\r\n"), "0.0.0\r\n\r\n");
    EXPECT_EQ(request("get_model_version\r\nlangCode=ENG\r\n\r\n"), "0.0.0\r\n\r\n");
    EXPECT_EQ(request("bounce\r\n\r\n"), "bouncing\r\n\r\n");

    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.nextNotify(), "STOPPING=1\nSTATUS=stopped");
    EXPECT_EQ(service.waitExit(), 0);
    EXPECT_FALSE(service.notify().receive(200).has_value())
        << "exactly one report per state change";
    EXPECT_EQ(outputAfterContainmentLine(service),
              "Listening on port 55569...\n"
              "bounce: Process0 has no command line; nothing was started\n"
              "control code 1 received\n");
}

TEST(ServiceStart, AnswersVersionsFromFilesReadAnewAtEveryRequest) {
    ServiceProcess service;
    std::string models = service.file("models/");
    writeFile(service.file("engine-a.txt"), "5.4.3\r\nsecond line\n");
    writeFile(service.file("engine-b.txt"), "6.0.0\n");
    writeFile(models + "ENG/version.txt", "2.1.0\n");
    writeFile(models + "version.txt", "\nnot the first line\n");
    auto config = [&](const std::string& engine) {
        return "[Controller]\nspeechEngineVersionFilePath=" + engine +
               "\n[Downloader]\nspeechModelExtractPath=" + models + "\n";
    };
    service.writeConfig(config(service.file("engine-a.txt")));
    service.startAndWaitListening();

    EXPECT_EQ(request("get_engine_version\r\n\r\n"), "5.4.3\r\r\n\r\n") << "CR LF keeps its CR";
    EXPECT_EQ(request("get_model_version\r\nlangCode=ENG\r\n\r\n"), "2.1.0\r\n\r\n");
    EXPECT_EQ(request("get_model_version\r\nlangCode=\r\n\r\n"), "\r\n\r\n") << "first line empty";
    EXPECT_EQ(request("get_model_version\r\nlangCode=..\r\n\r\n"), "0.0.0\r\n\r\n");
    EXPECT_EQ(request("get_model_version\r\nlangCode=ENG/..\r\n\r\n"), "0.0.0\r\n\r\n");
    EXPECT_EQ(request("get_model_version\r\n\r\n"), "0.0.0\r\n\r\n");

    service.writeConfig(config(service.file("engine-b.txt")));
    EXPECT_EQ(request("get_engine_version\r\n\r\n"), "6.0.0\r\n\r\n") << "the edit counts at once";
}

TEST(ServiceStart, ClosesAPeerAtAnotherLoopbackAddressWithoutAByte) {
    ServiceProcess service;
    service.startAndWaitListening();
    int fd = testsupport::connectLoopback(55569, "127.0.0.2");
    ASSERT_GE(fd, 0);
    testsupport::sendText(fd, "get_engine_version\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(testsupport::readUntilClose(fd, 5000, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
}

TEST(ServiceStart, AnswersABurstOfClientsConnectingAtOnce) {
    ServiceProcess service;
    service.startAndWaitListening();
    // Every client connects before the first request is sent: the backlog
    // holds them all, none is refused or reset.
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
        int fd = testsupport::connectLoopback(55569);
        ASSERT_GE(fd, 0) << "client " << i << " could not connect";
        clients.push_back(fd);
    }
    for (int fd : clients) ASSERT_TRUE(testsupport::sendText(fd, "get_engine_version\r\n\r\n"));
    int answered = 0;
    for (int fd : clients) {
        answered += testsupport::readUntilClose(fd, 10000) == "0.0.0\r\n\r\n";
        close(fd);
    }
    EXPECT_EQ(answered, 300);
}

TEST(ServiceStart, StaysUpReportingRunningWhenThePortIsTaken) {
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;  // earlier tests may leave the port in TIME_WAIT
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(55569);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(blocker, 5), 0);

    ServiceProcess service;
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.nextNotify(), "READY=1\nSTATUS=running");
    // What systemctl status shows beside the state.
    EXPECT_EQ(service.nextNotify(),
              "STATUS=not serving: port 55569: Address already in use (ERROR 2.2)");
    EXPECT_TRUE(service.waitForOutput("ERROR 2.2: bind failed with error 98\n"))
        << service.output();
    EXPECT_TRUE(service.running());

    service.sendSignal(SIGTSTP);
    EXPECT_EQ(service.nextNotify(), "STATUS=paused") << "the handler keeps working";
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.nextNotify(), "STOPPING=1\nSTATUS=stopped");
    EXPECT_EQ(service.waitExit(), 0);
    EXPECT_EQ(outputAfterContainmentLine(service),
              "ERROR 2.2: bind failed with error 98\n"
              "control code 2 received\n"
              "control code 1 received\n");
    close(blocker);
}

TEST(ServiceStart, StopsWhileAClientHoldsAnIncompleteRequest) {
    ServiceProcess service;
    service.startAndWaitListening();
    int fd = testsupport::connectLoopback(55569);
    ASSERT_GE(fd, 0);
    testsupport::sendText(fd, "get_engine_version\r\n");
    usleep(100 * 1000);
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.nextNotify(), "STOPPING=1\nSTATUS=stopped");
    EXPECT_EQ(service.waitExit(), 0);
    close(fd);
}

}  // namespace
