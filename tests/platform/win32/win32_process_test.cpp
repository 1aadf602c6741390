// Managed processes: a child with a message loop ends on the quit message,
// one without ends only when terminated, and takes what it started with it.

#include <windows.h>

#include <chrono>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "win32_test_support.h"

namespace {

using namespace std::chrono_literals;
using win32test::fromUtf8;
using win32test::TemporaryDirectoryTest;
using win32test::utf8;
namespace fs = std::filesystem;

// Launches helper programs as managed processes and checks how each one ends. launch starts a
// child and blocks until its report file appears, which the child writes only when it is ready, so
// the test can then quit, terminate or inspect it without a race. The fixture holds one process at
// a time in process_; a test that ends its child releases it, and TearDown terminates one that is
// still held. The exit code tells the endings apart: 7 after the quit message, 0 after
// termination.
constexpr DWORD kQuitExitCode = 7;  // reporting_message_loop_child's after WM_QUIT

struct Report {
    DWORD processId = 0;
    std::string directory;
};

// Extraction of the number stops at the line break, and ignore drops that one character; without
// it getline would return an empty directory. getline also keeps spaces in the path. An empty
// report leaves the process id 0.
Report readReport(const std::filesystem::path& path) {
    std::istringstream lines(win32test::readWholeFile(path));
    Report report;
    lines >> report.processId;
    lines.ignore();
    std::getline(lines, report.directory);
    return report;
}

DWORD waitForExit(const ProcessHandle& process, DWORD milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(process.handle), milliseconds);
}

DWORD exitCodeOf(const ProcessHandle& process) {
    // A running process gives this same value, so a failed query reads as still running and not as
    // an exit with 0.
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(reinterpret_cast<HANDLE>(process.handle), &code);
    return code;
}

class ManagedProcess : public TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        report_ = root() / "report.txt";
    }
    void TearDown() override {
        // Reached with a live child when a test never ends it or stops at a failed assertion. The
        // wait matters because termination is not immediate, and a child still running could keep
        // the temporary directory in use.
        if (holdsProcess(process_)) {
            terminateProcess(process_);
            waitForExit(process_, 5000);
            releaseProcess(&process_);
        }
        TemporaryDirectoryTest::TearDown();
    }
    // Launches `program` with the report path and `extra`, and waits for
    // its report.
    void launch(const char* program, const std::string& extra, const char* workingDir = "") {
        // The extra text is appended as it is, so it must bring its own leading space, as " spawn"
        // does.
        std::string commandLine =
            "\"" + win32test::programBesideTest(program) + "\" \"" + utf8(report_) + "\"" + extra;
        ASSERT_TRUE(launchProcess(commandLine.c_str(), workingDir, &process_)) << commandLine;
        ASSERT_TRUE(win32test::waitForFile(report_, 10s)) << commandLine << " did not report";
    }
    std::filesystem::path report_;
    ProcessHandle process_;
};

TEST_F(ManagedProcess, AMessageLoopEndsOnTheQuitMessage) {
    launch("reporting_message_loop_child.exe", "");
    EXPECT_NE(process_.threadHandle, 0u);
    EXPECT_NE(process_.threadId, 0u);
    EXPECT_EQ(readReport(report_).processId, process_.processId);

    // The quit message cannot get lost here: the child makes its message queue before it writes
    // the report that launch waited for.
    requestProcessQuit(process_);
    ASSERT_EQ(waitForExit(process_, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(process_), kQuitExitCode) << "ended by the quit message, not terminated";
    releaseProcess(&process_);
    EXPECT_FALSE(holdsProcess(process_));
}

TEST_F(ManagedProcess, WithoutALoopOnlyTerminationEndsItAndWhatItStarted) {
    launch("reporting_busy_child.exe", " spawn");
    Report grandchild = readReport(root() / "report.txt.grandchild");
    // Opened while the grandchild still runs: the handle keeps its process object waitable after
    // it ends, and its id from being reused. SYNCHRONIZE is the one right that waiting needs.
    HANDLE grandchildHandle = OpenProcess(SYNCHRONIZE, FALSE, grandchild.processId);
    ASSERT_NE(grandchildHandle, nullptr);

    requestProcessQuit(process_);
    // The timeout is the expected result: the child must still be running after 300 ms.
    EXPECT_EQ(waitForExit(process_, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    terminateProcess(process_);
    EXPECT_EQ(waitForExit(process_, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(process_), 0u);
    EXPECT_EQ(WaitForSingleObject(grandchildHandle, 5000), WAIT_OBJECT_0)
        << "the grandchild outlived the managed process";
    CloseHandle(grandchildHandle);
    releaseProcess(&process_);
}

TEST_F(ManagedProcess, RunsInTheConfiguredWorkingDirectory) {
    std::string directory = utf8(root());
    launch("reporting_busy_child.exe", "", directory.c_str());
    EXPECT_EQ(readReport(report_).directory, directory);
}

// Configured values are UTF-8; a program and a directory outside the ANSI
// code page, with blanks in their names, are launched and entered.
TEST_F(ManagedProcess, RunsAProgramAndDirectoryOutsideTheAnsiCodePage) {
    fs::path tools = root() / fromUtf8("Tools \u03A9");
    fs::path work = root() / fromUtf8("Arbeit \u03A9 \u00FC");
    fs::create_directories(tools);
    fs::create_directories(work);
    fs::copy_file(fromUtf8(win32test::programBesideTest("reporting_busy_child.exe")),
                  tools / "busy child.exe");
    std::string commandLine =
        "\"" + utf8(tools / "busy child.exe") + "\" \"" + utf8(report_) + "\"";
    std::string reason;
    ASSERT_TRUE(launchProcess(commandLine.c_str(), utf8(work).c_str(), &process_, &reason))
        << commandLine << ": " << reason;
    ASSERT_TRUE(win32test::waitForFile(report_, 10s)) << commandLine << " did not report";
    Report report = readReport(report_);
    EXPECT_EQ(report.processId, process_.processId);
    EXPECT_EQ(report.directory, utf8(work));
}

// Nothing is launched, the record stays as it was, and the reason names
// what is missing: the program, or the working directory.
TEST_F(ManagedProcess, AMissingProgramOrDirectoryLaunchesNothingAndSaysWhich) {
    ProcessHandle untouched;
    untouched.processId = 42;
    std::string absent = utf8(root() / fromUtf8("Tools \u03A9") / "absent.exe");
    std::string reason;
    EXPECT_FALSE(launchProcess(("\"" + absent + "\" arg").c_str(), "", &untouched, &reason));
    EXPECT_EQ(reason.rfind(absent + ": ", 0), 0u) << reason;
    EXPECT_NE(reason.find("(error 2)"), std::string::npos) << reason;

    std::string present = "\"" + win32test::programBesideTest("reporting_busy_child.exe") + "\" x";
    std::string missingDirectory = utf8(root() / fromUtf8("Arbeit \u03A9"));
    EXPECT_FALSE(launchProcess(present.c_str(), missingDirectory.c_str(), &untouched, &reason));
    EXPECT_EQ(reason.rfind("working directory " + missingDirectory + ": ", 0), 0u) << reason;

    EXPECT_FALSE(launchProcess("\"C:\\x\xFF.exe\"", "", &untouched, &reason));
    EXPECT_EQ(reason, "the command line is empty or not UTF-8");
    EXPECT_EQ(untouched.processId, 42u);
    EXPECT_FALSE(holdsProcess(untouched));
}

}  // namespace
