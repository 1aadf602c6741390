#pragma once
// A fixture for code that reports through the status sink: a real socket
// pair whose one end is the status target, a scratch directory holding an
// empty download and model directory, and the working directory put back
// after each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocol/status_stream.h"
#include "support/files.h"

namespace testsupport {

class StatusCapture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Every byte emitted so far, sent or not.
    std::string lines() const {
        return std::string(stream_.buffer.data(), static_cast<size_t>(stream_.used));
    }
    void clearLines() { stream_.used = stream_.sent = 0; }

    TempDir root_;
    std::string downloads_;
    std::string models_;
    std::filesystem::path original_;
    int sockets_[2] = {-1, -1};
    StatusStream stream_{};
};

}  // namespace testsupport
