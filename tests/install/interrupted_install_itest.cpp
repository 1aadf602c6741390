// A service stopped from outside in the middle of an installation: killed
// or asked to stop while it stages or places a many-file model, then
// started again. Whatever the moment, the model is then wholly the old one
// or wholly the new one, the version answered is that model's, and neither
// directory holds anything of the service's.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/service_process.h"
#include "support/tcp_client.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::readFile;

namespace {

// Enough files that the placement takes many renames, so that a signal
// sent at its first one lands while it runs.
constexpr int kFiles = 1500;

std::string fileName(int index) {
    return "ENG/part" + std::to_string(index) + ".bin";
}

std::string fileData(int version, int index) {
    return "version " + std::to_string(version) + " of part " + std::to_string(index) +
           std::string(static_cast<size_t>(index % 7) * 100, 'x');
}

// Sends `signal` to `pid` as soon as something happens in `directory` that
// `mask` names (inotify), or gives up after `timeoutMs`.
class SignalOnChange {
public:
    SignalOnChange(const std::string& directory, uint32_t mask, pid_t pid, int signal) {
        fd_ = inotify_init1(IN_CLOEXEC);
        EXPECT_GE(fd_, 0) << strerror(errno);
        EXPECT_GE(inotify_add_watch(fd_, directory.c_str(), mask), 0) << directory;
        watcher_ = std::thread([this, pid, signal] {
            char events[4096];
            if (read(fd_, events, sizeof events) > 0) {
                // Told before the signal: the service's end closes the
                // request, and the test reads this flag right after.
                fired_ = true;
                kill(pid, signal);
            }
        });
    }
    ~SignalOnChange() {
        close(fd_);  // ends a read that never got an event
        if (watcher_.joinable()) watcher_.join();
    }
    bool fired() const { return fired_; }

private:
    int fd_ = -1;
    std::thread watcher_;
    std::atomic<bool> fired_{false};
};

class InterruptedInstall : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_ = service_.directory("downloads");
        models_ = service_.file("models");
        service_.writeConfig(
            "[Settings]\nServiceName=VornickController\n"
            "[Process0]\nCommandLine=\nWorkingDir=\n[Process1]\nCommandLine=\nWorkingDir=\n"
            "[Controller]\nspeechEngineVersionFilePath=" +
            service_.file("version.txt") + "\n[Downloader]\nspeechModelDownloadPath=" + downloads_ +
            "/\nspeechModelExtractPath=" + models_ + "/\n");
        for (int index = 0; index < kFiles; ++index) {
            testsupport::writeFile(models_ + "/" + fileName(index), fileData(1, index));
        }
        testsupport::writeFile(models_ + "/ENG/version.txt", "1.0.0\n");

        std::vector<testsupport::ZipEntry> entries;
        for (int index = 0; index < kFiles; ++index) {
            entries.push_back({.name = fileName(index), .data = fileData(2, index)});
        }
        entries.push_back({.name = "ENG/version.txt", .data = "2.0.0\n"});
        zip_ = testsupport::buildZip(entries);
        testsupport::HttpRoute route;
        route.body = zip_;
        http_.route("/eng.zip", route);
    }

    void startService() {
        while (service_.nextNotify(100).has_value()) {}
        service_.startAndWaitListening();
    }

    // The version of the model that stands whole, or 0 when it is a mix.
    int wholeVersion() {
        for (int version : {1, 2}) {
            bool whole =
                readFile(models_ + "/ENG/version.txt") == std::to_string(version) + ".0.0\n";
            for (int index = 0; index < kFiles && whole; ++index) {
                whole = readFile(models_ + "/" + fileName(index)) == fileData(version, index);
            }
            if (whole) return version;
        }
        return 0;
    }

    std::vector<std::string> servicesNames() {
        std::vector<std::string> found;
        for (const std::string& directory : {models_, downloads_}) {
            for (const auto& item : fs::recursive_directory_iterator(directory)) {
                if (item.path().filename().string().rfind(".vornick-", 0) == 0) {
                    found.push_back(item.path().string());
                }
            }
        }
        return found;
    }

    std::string downloadRequest() {
        return "download\r\nurl=" + http_.url("/eng.zip") +
               "\r\ncompression=zip\r\nsha1=" + testsupport::sha1Hex(zip_) + "\r\n\r\n";
    }

    testsupport::ServiceProcess service_;
    testsupport::HttpServer http_;
    std::string downloads_;
    std::string models_;
    std::string zip_;
};

TEST_F(InterruptedInstall, KillOrStopAtAnyStepLeavesOneWholeModelAfterTheRestart) {
    struct Case {
        std::string what;
        int signal;
        bool inPlacement;  // else at the first staging directory
    };
    const std::vector<Case> cases = {
        {"killed at the first rename of the placement", SIGKILL, true},
        {"stopped at the first rename of the placement", SIGTERM, true},
        {"killed when the staging begins", SIGKILL, false},
    };
    for (const Case& interruption : cases) {
        SCOPED_TRACE(interruption.what);
        startService();
        {
            SignalOnChange trigger(interruption.inPlacement ? models_ + "/ENG" : models_,
                                   interruption.inPlacement ? IN_MOVED_FROM : IN_CREATE,
                                   service_.pid(), interruption.signal);
            testsupport::request(downloadRequest(), 60000);
            EXPECT_TRUE(trigger.fired()) << "the installation ended before the signal";
            int status = service_.waitExit(60000);
            EXPECT_EQ(status, interruption.signal == SIGKILL ? 128 + SIGKILL : 0);
        }
        // A stop finishes or undoes the placement before the service ends.
        if (interruption.signal == SIGTERM) {
            EXPECT_NE(wholeVersion(), 0) << "torn by the stop";
        }

        startService();
        int version = wholeVersion();
        EXPECT_NE(version, 0) << "the model is a mix of both versions";
        EXPECT_EQ(testsupport::request("get_model_version\r\nlangCode=ENG\r\n\r\n"),
                  std::to_string(version) + ".0.0\r\n\r\n");
        EXPECT_EQ(servicesNames(), std::vector<std::string>{});
        service_.sendSignal(SIGKILL);
        service_.waitExit();

        // The next case starts from the old model again.
        for (int index = 0; index < kFiles; ++index) {
            testsupport::writeFile(models_ + "/" + fileName(index), fileData(1, index));
        }
        testsupport::writeFile(models_ + "/ENG/version.txt", "1.0.0\n");
    }
}

}  // namespace
