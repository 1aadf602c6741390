#pragma once
// The sd_notify socket of a service under test: a Unix datagram socket that
// the test owns and whose path goes into NOTIFY_SOCKET.

#include <optional>
#include <string>

namespace testsupport {

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }
    // The next datagram, or nothing when none arrives within `timeoutMs`.
    std::optional<std::string> receive(int timeoutMs);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace testsupport
