// Two real services against one pair of directories. The first starts
// before its extraction directory exists, so it can take no lock at its
// start; it takes it with its first installation. A second service started
// after that must leave the first's work in the directory alone, and a
// download asked of the first once the second runs is still the first's.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/service_process.h"
#include "support/tcp_client.h"

namespace fs = std::filesystem;
using testsupport::readFile;

namespace {

bool endsWithComplete(const std::string& reply) {
    const std::string complete = "COMPLETE\r\n";
    return reply.size() >= complete.size() &&
           reply.compare(reply.size() - complete.size(), complete.size(), complete) == 0;
}

std::string configFor(testsupport::ServiceProcess& service, const std::string& downloads,
                      const std::string& models) {
    return "[Settings]\nServiceName=VornickController\n"
           "[Process0]\nCommandLine=\nWorkingDir=\n[Process1]\nCommandLine=\nWorkingDir=\n"
           "[Controller]\nspeechEngineVersionFilePath=" +
           service.file("version.txt") + "\n[Downloader]\nspeechModelDownloadPath=" + downloads +
           "/\nspeechModelExtractPath=" + models + "/\n";
}

TEST(SecondInstance, LeavesTheWorkOfAnInstanceThatTookTheDirectoryAfterItsStart) {
    testsupport::ServiceProcess first;
    testsupport::ServiceProcess second;
    std::string downloads = first.directory("downloads");
    std::string models = first.file("models");
    first.writeConfig(configFor(first, downloads, models));
    second.writeConfig(configFor(second, downloads, models));

    first.startAndWaitListening();
    fs::create_directories(models);

    testsupport::HttpServer http;
    testsupport::HttpRoute route;
    route.body = "version 2";
    http.route("/model.bin", route);
    std::string download = "download\r\nurl=" + http.url("/model.bin") +
                           "\r\ncompression=none\r\nsha1=" + testsupport::sha1Hex(route.body) +
                           "\r\n\r\n";
    EXPECT_TRUE(endsWithComplete(testsupport::request(download)));

    // What the first has in progress: a staging directory without a record
    // yet, which a start that owned the directory would remove.
    std::string staging = models + "/.vornick-staging-0123abcd";
    testsupport::writeFile(staging + "/n/ENG/model.bin", "staged by the first");
    testsupport::writeFile(downloads + "/.vornick-download-0123abcd", "the first's transfer");

    // The port is the first's: the second never listens, but it reaches
    // the point where it would recover and sweep.
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(
        second.waitForOutput("extraction directory " + models + "/ is in use by another instance"))
        << second.output();
    EXPECT_TRUE(
        second.waitForOutput("download directory " + downloads + "/ is in use by another instance"))
        << second.output();
    EXPECT_EQ(readFile(staging + "/n/ENG/model.bin"), "staged by the first");
    EXPECT_EQ(readFile(downloads + "/.vornick-download-0123abcd"), "the first's transfer");

    route.body = "version 3";
    http.route("/model.bin", route);
    download = "download\r\nurl=" + http.url("/model.bin") +
               "\r\ncompression=none\r\nsha1=" + testsupport::sha1Hex(route.body) + "\r\n\r\n";
    EXPECT_TRUE(endsWithComplete(testsupport::request(download)));
    EXPECT_EQ(readFile(models + "/model.bin"), "version 3");

    second.sendSignal(SIGKILL);
    second.waitExit();
    first.sendSignal(SIGKILL);
    first.waitExit();
}

}  // namespace
