// The real service binary: start from its own directory, status reports,
// version replies, peer filter, a burst of clients, bind failure and stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "support/service_process.h"
#include "support/tcp_client.h"

using testsupport::request;
using testsupport::ServiceProcess;
using testsupport::writeFile;

namespace {

// The output after the start's first line, which says how the managed
// processes are kept together (that depends on the machine).
std::string outputAfterContainmentLine(const ServiceProcess& service) {
    // rfind with position 0 matches only at the very start, so this is a prefix test. When the
    // output holds no line end at all, it is returned whole, and a caller's exact comparison then
    // fails with the real text in view.
    std::string output = service.output();
    const std::string line = "managed processes run in ";
    EXPECT_EQ(output.rfind(line, 0), 0u) << output;
    size_t end = output.find('\n');
    return end == std::string::npos ? output : output.substr(end + 1);
}

// The three names have no extension, one of two characters and one of four, so both sides of the
// length of three are covered. The refusal is silent: exit status 1, nothing written and no status
// report.
TEST(ServiceStart, ExitsWithOneWhenTheNameHasNoThreeCharacterExtension) {
    for (const char* name : {"vornick-controller", "vornick.bi", "vornick.binx"}) {
        ServiceProcess service(name);
        ASSERT_TRUE(service.start());
        EXPECT_EQ(service.waitExit(), 1) << name;
        // The process has already exited here, so a report it had sent would be waiting to be
        // received.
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
              "Listening on port " + std::to_string(kCommandPort) +
                  "...\n"
                  "bounce: Process0 has no command line; nothing was started\n"
                  "control code 1 received\n");
}

// One service process runs through the whole test. The version files differ in their line ends and
// first lines, so that each reply tells which file was read and how much of its line end was
// removed.
TEST(ServiceStart, AnswersVersionsFromFilesReadAnewAtEveryRequest) {
    ServiceProcess service;
    std::string models = service.file("models/");
    writeFile(service.file("engine-a.txt"), "5.4.3\r\nsecond line\n");
    writeFile(service.file("engine-b.txt"), "6.0.0\n");
    writeFile(models + "ENG/version.txt", "2.1.0\n");
    // This file makes an empty first line distinguishable from a failed lookup: reading it gives
    // an empty version, while a refused or missing one gives 0.0.0.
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
    // The ENG directory exists, so this path would lead back to models/version.txt and its empty
    // first line. The reply 0.0.0 therefore comes from refusing the code, not from reading that
    // file.
    EXPECT_EQ(request("get_model_version\r\nlangCode=ENG/..\r\n\r\n"), "0.0.0\r\n\r\n");
    // A request with no langCode line is not the same as one with an empty value: it gets 0.0.0
    // instead of the extraction directory's own version.
    EXPECT_EQ(request("get_model_version\r\n\r\n"), "0.0.0\r\n\r\n");

    // Only the configuration changes here. There is no restart and no signal between the edit and
    // the next request.
    service.writeConfig(config(service.file("engine-b.txt")));
    EXPECT_EQ(request("get_engine_version\r\n\r\n"), "6.0.0\r\n\r\n") << "the edit counts at once";
}

// The connection itself must succeed; the refusal shows afterwards, as a close with no reply.
TEST(ServiceStart, ClosesAPeerAtAnotherLoopbackAddressWithoutAByte) {
    ServiceProcess service;
    service.startAndWaitListening();
    int fd = testsupport::connectLoopback(kCommandPort, "127.0.0.2");
    ASSERT_GE(fd, 0);
    // The result is not checked, because the service may close the connection before the request
    // is sent.
    testsupport::sendText(fd, "get_engine_version\r\n\r\n");
    bool closed = false;
    // An empty text alone would not prove the refusal, so the closed flag is checked as well.
    EXPECT_EQ(testsupport::readUntilClose(fd, 5000, &closed), "");
    EXPECT_TRUE(closed);
    close(fd);
}

TEST(ServiceStart, AnswersABurstOfClientsConnectingAtOnce) {
    ServiceProcess service;
    service.startAndWaitListening();
    // Each client sends its request as it connects, all before the first
    // reply is read: the backlog holds them all, none is refused or reset.
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
        int fd = testsupport::connectLoopback(kCommandPort);
        ASSERT_GE(fd, 0) << "client " << i << " could not connect";
        ASSERT_TRUE(testsupport::sendText(fd, "get_engine_version\r\n\r\n"));
        clients.push_back(fd);
    }
    int answered = 0;
    for (int fd : clients) {
        // The comparison adds 1 for a right reply and 0 for a wrong or absent one, so a single bad
        // client lowers the total and the loop still reads and closes the others.
        answered += testsupport::readUntilClose(fd, 10000) == "0.0.0\r\n\r\n";
        close(fd);
    }
    EXPECT_EQ(answered, 300);
}

TEST(ServiceStart, ReportsReadyWithTheFailureWhileThePortIsTakenAndServesOnceItIsFree) {
    int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;  // earlier tests may leave the port in TIME_WAIT
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kCommandPort);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(blocker, 5), 0);

    ServiceProcess service;
    ASSERT_TRUE(service.start());
    // Ready all the same, with what systemctl status shows beside the state.
    const std::string failure = "not serving: port " + std::to_string(kCommandPort) +
                                ": Address already in use (ERROR 2.2); trying again every 5 s";
    EXPECT_EQ(service.nextNotify(), "READY=1\nSTATUS=" + failure);
    EXPECT_TRUE(service.waitForOutput("ERROR 2.2: bind failed with error 98\n"))
        << service.output();

    service.sendSignal(SIGTSTP);
    EXPECT_EQ(service.nextNotify(), "STATUS=paused; " + failure) << "the failure stays in view";
    service.sendSignal(SIGCONT);
    EXPECT_EQ(service.nextNotify(), "READY=1\nSTATUS=" + failure);

    close(blocker);
    EXPECT_EQ(service.nextNotify(15000),
              "STATUS=running: listening on port " + std::to_string(kCommandPort) + " now");
    EXPECT_EQ(request("get_engine_version\r\n\r\n"), "0.0.0\r\n\r\n");

    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.nextNotify(), "STOPPING=1\nSTATUS=stopped");
    EXPECT_EQ(service.waitExit(), 0);
    EXPECT_EQ(outputAfterContainmentLine(service),
              "ERROR 2.2: bind failed with error 98\n"
              "trying again every 5 s\n"
              "control code 2 received\n"
              "control code 3 received\n"
              "Listening on port " +
                  std::to_string(kCommandPort) +
                  "...\n"
                  "control code 1 received\n")
        << "the same failure is told once, not at every retry";
}

TEST(ServiceStart, ReportsReadyOnlyOnceThePortAcceptsConnections) {
    ServiceProcess service;
    // A process 1 to launch makes the start take more than a second.
    writeFile(service.file("p1.sh"), "#!/bin/sh\nexec sleep 60\n");
    chmod(service.file("p1.sh").c_str(), 0755);
    service.writeConfig("[Process1]\nCommandLine=" + service.file("p1.sh") + "\n");
    ASSERT_TRUE(service.start());
    ASSERT_EQ(service.nextNotify(), "READY=1\nSTATUS=running");
    int fd = testsupport::connectLoopback(kCommandPort);
    EXPECT_GE(fd, 0) << "READY=1 came before the port accepted";
    if (fd >= 0) close(fd);
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.waitExit(), 0);
}

// The output is searched for as a part, so an expected error can begin at the colon and leave out
// whatever precedes it on the line.
struct OptionCase {
    std::vector<std::string> arguments;
    int status;
    std::string output;  // what standard output and error hold, or a part of it
};

// Status 0 goes with an answer and status 2 with a refusal. An option counts only when it stands
// alone: --version followed by extra is refused, and the message names --version, not the extra
// word.
TEST(ServiceStart, OptionsAnswerAndNeverStartTheService) {
    const std::vector<OptionCase> cases = {
        {{"--version"}, 0, std::string(VORNICK_VERSION) + "\n"},
        {{"--help"}, 0, "usage: "},
        {{"--bogus"}, 2, ": unknown option --bogus (try --help)\n"},
        {{"--version", "extra"}, 2, ": unknown option --version (try --help)\n"},
        {{"-h"}, 2, ": unknown option -h (try --help)\n"},
    };
    for (const OptionCase& c : cases) {
        ServiceProcess service;
        ASSERT_TRUE(service.start("", c.arguments));
        EXPECT_EQ(service.waitExit(), c.status) << c.arguments[0];
        std::string output = service.output();
        EXPECT_NE(output.find(c.output), std::string::npos) << c.arguments[0] << ": " << output;
        // An error must be a single line, while the help text may have several, so the count
        // applies to the failing cases only.
        if (c.status != 0) {
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "one line: " << output;
        }
        EXPECT_FALSE(service.notify().receive(100).has_value()) << c.arguments[0];
        EXPECT_EQ(service.output().find("Listening"), std::string::npos) << c.arguments[0];
    }
}

// The request lacks the empty line that ends it, so the service is still waiting for more when the
// signal arrives. The client's socket stays open until after the exit, so the stop cannot be owed
// to the client leaving.
TEST(ServiceStart, StopsWhileAClientHoldsAnIncompleteRequest) {
    ServiceProcess service;
    service.startAndWaitListening();
    int fd = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(fd, 0);
    testsupport::sendText(fd, "get_engine_version\r\n");
    // The pause gives the service time to accept the connection and read the partial request;
    // without it the signal could arrive first and the case would go untested.
    usleep(100 * 1000);
    service.sendSignal(SIGTERM);
    EXPECT_EQ(service.nextNotify(), "STOPPING=1\nSTATUS=stopped");
    EXPECT_EQ(service.waitExit(), 0);
    close(fd);
}

}  // namespace
