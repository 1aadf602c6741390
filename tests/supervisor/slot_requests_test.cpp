// The order and the coalescing of the slot operations that the supervisor's
// worker runs, with real child processes and a real configuration file. The
// tests hold processSlotLock while they queue, so that nothing queued can
// run before the whole sequence has been asked for.

#include "supervisor/slot_requests.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "supervisor/process_slots.h"
#include "support/emulator.h"
#include "support/files.h"
#include "support/wait.h"

namespace {

using testsupport::readFile;
using testsupport::waitUntil;

// Where the slots read their settings from in this test program.
std::string& configPath() {
    static std::string path;
    return path;
}

bool readFromTestConfig(void* /*userData*/, const char* section, const char* key, size_t capacity,
                        std::string* value, std::string* /*problem*/) {
    *value = readProfileString(section, key, "", capacity, configPath().c_str());
    return true;
}

void countDone(void* userData) {
    ++*static_cast<std::atomic<int>*>(userData);
}

// The time for the worker to take up a request that the test just made.
void letTheWorkerTakeIt() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

class SlotRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        configPath() = dir.file("VornickServices.cfg");
        std::string script = dir.file("log.sh");
        testsupport::writeFile(
            script, "#!/bin/sh\necho \"$1\" >> '" + dir.file("log.txt") + "'\nexec sleep 1000\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        testsupport::writeFile(configPath(), "[Process0]\nCommandLine=" + script +
                                                 " zero\n[Process1]\nCommandLine=" + script +
                                                 " one\n");
        setSlotSettingReader(readFromTestConfig, nullptr);
        clearProcessSlots();
    }
    void TearDown() override {
        stopProcessSlot(0);
        stopProcessSlot(1);
    }

    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir.file("log.txt")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::TempDir dir;
};

TEST_F(SlotRequestsTest, BouncesAskedTogetherCostAtMostTwoRestartsAndAllAreTold) {
    constexpr int kBounces = 20;
    std::atomic<int> done{0};
    {
        std::lock_guard<std::recursive_mutex> held(processSlotLock);
        for (int i = 0; i < kBounces; ++i) requestBounce(countDone, &done);
        letTheWorkerTakeIt();
        EXPECT_EQ(done.load(), 0) << "a bounce was told before its restart ran";
    }
    ASSERT_TRUE(waitUntil(10000, [&] { return done.load() == kBounces; }))
        << done.load() << " of " << kBounces << " bounces were told";
    // The first may have begun before the others were asked; they all join
    // the one queued behind it.
    std::vector<std::string> launched = starts();
    EXPECT_GE(launched.size(), 1u);
    EXPECT_LE(launched.size(), 2u) << launched.size() << " restarts for " << kBounces;
    for (const std::string& line : launched) EXPECT_EQ(line, "zero");
}

TEST_F(SlotRequestsTest, ControlCodesAndBouncesRunInTheOrderAsked) {
    std::atomic<int> done{0};
    std::atomic<bool> ran{false};
    std::thread code;
    {
        std::lock_guard<std::recursive_mutex> held(processSlotLock);
        requestBounce(countDone, &done);
        letTheWorkerTakeIt();
        code = std::thread([&ran] { ran = runSlotActionInOrder(SlotAction::RestartSlot1); });
        letTheWorkerTakeIt();
        // Behind the control code: a new restart, not one joined to the first.
        requestBounce(countDone, &done);
    }
    code.join();
    EXPECT_TRUE(ran.load());
    ASSERT_TRUE(waitUntil(10000, [&] { return done.load() == 2; }));
    EXPECT_EQ(starts(), (std::vector<std::string>{"zero", "one", "zero"}));
}

// The close is for good, so each case runs in a child process of its own,
// whose journal lines (standard output) go to standard error, where the
// death test looks for them.
void journalToStandardError() {
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

class SlotRequestsClosedTest : public SlotRequestsTest {
protected:
    void SetUp() override {
        // Each case runs in the test program started anew by googletest
        // itself, directly: under a cross build's emulator that start fails.
        if (!testsupport::emulatorPrefix().empty()) {
            GTEST_SKIP() << "death tests cannot start the test program under the emulator";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SlotRequestsTest::SetUp();
    }
};

TEST_F(SlotRequestsClosedTest, ABounceAfterTheCloseIsRefusedAndTold) {
    EXPECT_EXIT(
        {
            journalToStandardError();
            closeSlotActions();
            std::atomic<int> done{0};
            requestBounce(countDone, &done);
            bool ran = runSlotActionInOrder(SlotAction::RestartSlot0);
            std::exit(done.load() == 1 && !ran && starts().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "bounce refused: the service is stopping");
}

TEST_F(SlotRequestsClosedTest, ABounceStillQueuedAtTheCloseIsToldWithoutItsRestart) {
    EXPECT_EXIT(
        {
            std::atomic<int> running{0};
            std::atomic<int> queued{0};
            processSlotLock.lock();
            requestBounce(countDone, &running);
            letTheWorkerTakeIt();
            requestBounce(countDone, &queued);
            closeSlotActions();
            bool toldAtTheClose = queued.load() == 1 && running.load() == 0;
            processSlotLock.unlock();
            // The restart that had begun ends and is told as ever.
            bool runningTold = waitUntil(10000, [&] { return running.load() == 1; });
            std::exit(toldAtTheClose && runningTold && starts().size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A memory limit just above what the process uses leaves no room for a
// thread's stack: the worker cannot start.
TEST_F(SlotRequestsClosedTest, AWorkerThatCannotStartFailsTheRequestAndTellsIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own address space use leaves no memory limit to set";
#endif
    EXPECT_EXIT(
        {
            journalToStandardError();
            std::ifstream statm("/proc/self/statm");
            unsigned long pages = 0;
            statm >> pages;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max =
                pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (2ul << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
            std::atomic<int> done{0};
            requestBounce(countDone, &done);
            bool ran = runSlotActionInOrder(SlotAction::RestartSlot1);
            std::exit(done.load() == 1 && !ran ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "bounce failed: the supervisor's worker thread cannot be started");
}

}  // namespace
