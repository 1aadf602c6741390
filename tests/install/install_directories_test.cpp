// A second instance against a first: the one that cannot take the lock on
// the extraction directory sweeps nothing, recovers nothing and installs
// nothing. The first is a real process holding the real lock.

#include "install/install_directories.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "install/install.h"
#include "platform/directory_lock.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/status_capture.h"

namespace fs = std::filesystem;
using testsupport::namesIn;

namespace {

// A forked child locks models_, reports the outcome through a pipe as one byte, 'y' or 'n', and
// then sleeps until TearDown kills and reaps it. The parent blocks on that byte, so the test body
// starts with the lock already taken and never races the child for it. The test then claims the
// same directories with takeInstallDirectories and, after that refusal, sends a complete package
// request. Listings of both directories, taken before the first call, are compared after each
// step.
class SecondInstance : public testsupport::StatusCapture {
protected:
    void SetUp() override {
        StatusCapture::SetUp();
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        first_ = fork();
        if (first_ == 0) {
            bool held = false;
            lockDirectoryForRun(models_.c_str(), &held);
            char mark = held ? 'y' : 'n';
            // If the byte cannot be written the child leaves, and the parent's read sees the end
            // of the pipe. _exit is used so that the forked copy of the test program runs none of
            // the exit handlers it inherited.
            if (write(ready[1], &mark, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        // The parent must drop its own write end before it reads. Otherwise a child that died
        // without writing would leave the read blocked for good, instead of returning 0 and
        // failing the assertion.
        close(ready[1]);
        char mark = 0;
        ASSERT_EQ(read(ready[0], &mark, 1), 1);
        close(ready[0]);
        ASSERT_EQ(mark, 'y') << "the first instance could not take the lock";
    }
    void TearDown() override {
        kill(first_, SIGKILL);
        waitpid(first_, nullptr, 0);
        StatusCapture::TearDown();
    }

    pid_t first_ = -1;
};

TEST_F(SecondInstance, TouchesNothingAndRefusesEveryDownload) {
    // What a live first instance has in progress, and what the leftover
    // sweeps would otherwise take.
    testsupport::writeFile(models_ + "/.vornick-staging-0123abcd/n/ENG/model.bin", "staged");
    testsupport::writeFile(models_ + "/.vornick-move-0123abcd", "copying");
    testsupport::writeFile(downloads_ + "/.vornick-download-0123abcd", "transferring");
    // Listed after the three leftovers are written, so equality later shows both that none was
    // swept and that nothing was added.
    const std::set<std::string> models = namesIn(models_);
    const std::set<std::string> downloads = namesIn(downloads_);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(takeInstallDirectories(downloads_.c_str(), models_.c_str()));
    std::string journal = testing::internal::GetCapturedStdout();
    EXPECT_EQ(journal, "extraction directory " + models_ +
                           " is in use by another instance: this one installs nothing\n");
    EXPECT_TRUE(installDirectoriesHeldElsewhere());
    EXPECT_EQ(namesIn(models_), models);
    EXPECT_EQ(namesIn(downloads_), downloads);

    testsupport::HttpServer http;
    testsupport::HttpRoute route;
    route.body = "a package";
    http.route("/pkg.bin", route);
    std::string url = http.url("/pkg.bin");
    std::string sha1 = testsupport::sha1Hex(route.body);
    // The route exists and the digest matches the body, so the lock is what stands between this
    // request and a success.
    PackageRequest request{url.c_str(),        "none",         sha1.c_str(), nullptr,
                           downloads_.c_str(), models_.c_str()};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(installRequestedPackage(request, stream_));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                           std::to_string(EBUSY) + ")\r\n");
    EXPECT_TRUE(http.requestLines().empty()) << "the second instance fetched the package";
    EXPECT_EQ(namesIn(models_), models);
    EXPECT_EQ(namesIn(downloads_), downloads);
}

}  // namespace
