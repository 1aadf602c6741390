// The service's two threads at work together: control codes restart the
// managed processes on the main thread while the command server's thread is
// inside a slow download. The download must come through whole, and every
// code must act and report as it does when the server is idle. Run in a
// ThreadSanitizer build, this also holds the service to being free of data
// races between the two threads.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/process_log.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/wait.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

const std::string kRunning = "READY=1\nSTATUS=running";

// Reads from `fd` until `reply` holds `text` or `timeoutMs` passes.
bool readUntilFound(int fd, const std::string& text, int timeoutMs, std::string* reply) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reply->find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[4096];
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return reply->find(text) != std::string::npos;
        reply->append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// Whatever has arrived on `fd` so far, without waiting.
void readArrived(int fd, std::string* reply) {
    char chunk[4096];
    for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
        reply->append(chunk, static_cast<size_t>(got));
    }
}

bool isProcessAlive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Managed processes are shell scripts that log "start <slot> <pid>" when
// they begin and "stop <slot> <pid>" when the quit request reaches them.
class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = service_.directory("downloads");
        models_ = service_.directory("models");
        service_.directory("work");
        std::string script = service_.file("child.sh");
        testsupport::writeFile(
            script, "#!/bin/sh\nlog='" + service_.file("log.txt") +
                        "'\n"
                        "echo \"start $1 $$\" >> \"$log\"\n"
                        "trap 'echo \"stop $1 $$\" >> \"$log\"; kill $! 2>/dev/null; exit 0' TERM\n"
                        "while :; do sleep 60 & wait $!; done\n");
        fs::permissions(script, fs::perms::owner_all);
        // Both slots have a working directory of their own: one left empty
        // would be whatever directory the download has made current.
        const std::string work = service_.file("work");
        service_.writeConfig("[Process0]\nCommandLine=" + script + " 0\nWorkingDir=" + work +
                             "\n[Process1]\nCommandLine=" + script + " 1\nWorkingDir=" + work +
                             "\n[Downloader]\nspeechModelDownloadPath=" + downloads_ +
                             "/\nspeechModelExtractPath=" + models_ + "/\n");
    }

    void TearDown() override {
        for (const std::string& line : logLines()) {
            std::istringstream words(line);
            std::string kind;
            int slot = -1, pid = 0;
            if (words >> kind >> slot >> pid && kind == "start" && isProcessAlive(pid)) {
                kill(pid, SIGKILL);
            }
        }
    }

    std::vector<std::string> logLines() const {
        return testsupport::processLogLines(service_.file("log.txt"));
    }

    int lastStart(int slot) const { return testsupport::lastStartPid(logLines(), slot); }

    testsupport::ServiceProcess service_;
    testsupport::HttpServer http_;
    std::string downloads_;
    std::string models_;
};

TEST_F(ConcurrencyTest, ControlCodesDuringADownloadRestartTheirSlotsAndTheDownloadCompletes) {
    // About five seconds of transfer: 50 writes of 4 KiB, 100 ms apart. The
    // two restarts take about two seconds, so both fall inside it.
    const std::string model = testsupport::patternedBytes(200 * 1024, 3);
    const std::string zip = testsupport::buildZip({
        {.name = "ENG/version.txt", .data = "5.0.0\n"},
        {.name = "ENG/model.bin", .data = model},
    });
    testsupport::HttpRoute slow;
    slow.body = zip;
    slow.chunkSize = 4096;
    slow.chunkDelayMs = 100;
    http_.route("/pkg/eng.zip", slow);

    service_.startAndWaitListening();
    if (HasFatalFailure()) return;
    const int first1 = lastStart(1);
    ASSERT_NE(first1, 0) << "slot 1 did not start with the service";

    int fd = testsupport::connectLoopback(kCommandPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendText(
        fd, "download\r\nurl=" + http_.url("/pkg/eng.zip") +
                "\r\ncompression=zip\r\nsha1=" + testsupport::sha1Hex(zip) + "\r\n\r\n"));
    std::string reply;
    ASSERT_TRUE(readUntilFound(fd, "DOWNLOAD: ", 10000, &reply))
        << "no progress from the download: [" << reply << "]";

    service_.sendSignal(SIGUSR1);
    auto report = service_.nextNotify();
    ASSERT_TRUE(report.has_value()) << "no report for SIGUSR1";
    EXPECT_EQ(*report, kRunning);
    service_.sendSignal(SIGUSR2);
    report = service_.nextNotify();
    ASSERT_TRUE(report.has_value()) << "no report for SIGUSR2";
    EXPECT_EQ(*report, kRunning);

    // Both codes have acted while the transfer still runs.
    readArrived(fd, &reply);
    EXPECT_EQ(reply.find("COMPLETE"), std::string::npos)
        << "the download ended before the control codes were handled";
    const int started0 = lastStart(0);
    const int started1 = lastStart(1);
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "start 1 " + std::to_string(first1),
                              "start 0 " + std::to_string(started0),
                              "stop 1 " + std::to_string(first1),
                              "start 1 " + std::to_string(started1),
                          }));

    bool closed = false;
    reply += testsupport::readUntilClose(fd, 30000, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    ASSERT_GE(reply.size(), 10u);
    EXPECT_EQ(reply.substr(reply.size() - 10), "COMPLETE\r\n") << reply;
    for (size_t start = 0; start < reply.size() - 10;) {
        size_t end = reply.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << reply;
        EXPECT_EQ(reply.compare(start, 10, "DOWNLOAD: "), 0) << reply.substr(start, end - start);
        start = end + 2;
    }
    EXPECT_TRUE(readFile(models_ + "/ENG/model.bin") == model) << "model.bin is not whole";
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "5.0.0\n");
    // The package is deleted once the reply is closed.
    EXPECT_TRUE(
        testsupport::waitUntil(10000, [&] { return testsupport::namesIn(downloads_).empty(); }));

    EXPECT_TRUE(isProcessAlive(started0));
    EXPECT_TRUE(isProcessAlive(started1));
    EXPECT_FALSE(isProcessAlive(first1));
    EXPECT_EQ(testsupport::request("get_model_version\r\nlangCode=ENG\r\n\r\n"), "5.0.0\r\n\r\n");
    EXPECT_EQ(service_.nextNotify(300), std::nullopt) << "a report nobody asked for";
}

}  // namespace
