#pragma once
// Shared by the Windows back-end's tests: a temporary directory of the
// test's own, files read and waited for, programs built beside the test.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/exe_path.h"

namespace win32test {

namespace fs = std::filesystem;

// UTF-8 text of a path, as the service's seam takes paths.
inline std::string utf8(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class TemporaryDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        root_ =
            fs::temp_directory_path() / ("vornick-test-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(++counter));
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

inline std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

inline void writeWholeFile(const fs::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

inline bool waitForFile(const fs::path& path, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A program built into the test's own directory.
inline std::string programBesideTest(const char* name) {
    char path[MAX_PATH + 1] = {};
    size_t length = executablePath(path, MAX_PATH);
    std::string self(path, length);
    return self.substr(0, self.rfind('\\') + 1) + name;
}

}  // namespace win32test
