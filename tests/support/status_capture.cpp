#include "support/status_capture.h"

#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

void StatusCapture::SetUp() {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
    initStatusStream(stream_, sockets_[0]);
    statusSink = emitStatus;
    statusTarget = &stream_;
    original_ = std::filesystem::current_path();
}

void StatusCapture::TearDown() {
    std::filesystem::current_path(original_);
    statusTarget = nullptr;
    close(sockets_[0]);
    close(sockets_[1]);
}

}  // namespace testsupport
