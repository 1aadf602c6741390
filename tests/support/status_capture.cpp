/*
 * Points the process-wide status target at one end of a fresh socket pair before a test and
 * detaches it afterwards.
 */
#include "support/status_capture.h"

#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

void StatusCapture::SetUp() {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
    initStatusStream(&stream_, sockets_[0]);
    statusSink = emitStatus;
    statusTarget = &stream_;
    original_ = std::filesystem::current_path();
    downloads_ = root_.file("downloads");
    models_ = root_.file("models");
    std::filesystem::create_directories(downloads_);
    std::filesystem::create_directories(models_);
}

void StatusCapture::TearDown() {
    std::filesystem::current_path(original_);
    // Cleared before the descriptors close and stream_ dies with the fixture, since statusTarget
    // outlives both.
    statusTarget = nullptr;
    close(sockets_[0]);
    close(sockets_[1]);
}

}  // namespace testsupport
