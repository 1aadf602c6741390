// The service's stop against an installation, in a process of its own: the
// stop is asked once and never undone. A placement in progress holds the
// stop until it ends; after the stop no placement begins and no staging
// goes on, and the model stays as it was.

#include "install/install_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "install/extract.h"
#include "support/files.h"
#include "support/package_data.h"
#include "support/status_capture.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::namesIn;

namespace {

using InstallStop = testsupport::StatusCapture;

TEST_F(InstallStop, WaitsForAPlacementThenEndsTheNextInstallationUntouched) {
    ASSERT_TRUE(beginPlacement());
    std::atomic<bool> waited{false};
    std::thread stop([&] {
        requestInstallStop();
        waited = waitForPlacement(60000);
    });
    // The stop is asked but cannot be over while the placement runs.
    while (!installStopRequested()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited);
    endPlacement();
    stop.join();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(beginPlacement()) << "a placement began after the stop";

    testsupport::writeFile(models_ + "/ENG/version.txt", "1.0.0\n");
    fs::current_path(downloads_);
    testsupport::writeFile(downloads_ + "/package.zip",
                           testsupport::buildZip({{.name = "ENG/version.txt", .data = "2.0.0\n"},
                                                  {.name = "ENG/model.bin", .data = "new"}}));
    EXPECT_FALSE(extractArchive("package.zip", models_.c_str()));
    EXPECT_EQ(lines(), "ERROR 1.9: Couldn't use extraction directory " + models_ + " (error " +
                           std::to_string(EINTR) + ")\r\n");
    EXPECT_EQ(namesIn(models_), (std::set<std::string>{"ENG", "ENG/version.txt"}));
    EXPECT_EQ(testsupport::readFile(models_ + "/ENG/version.txt"), "1.0.0\n");
}

}  // namespace
