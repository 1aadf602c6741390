#pragma once
// The real service binary, copied into a temporary directory beside its own
// configuration file and started as a child of the test, with NOTIFY_SOCKET
// pointing at a socket that the test owns and standard output in a file.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/notify_socket.h"

namespace testsupport {

class ServiceProcess {
public:
    // `binaryName` is the name of the copy; it must keep its ".bin" for the
    // configuration file to be found.
    explicit ServiceProcess(const std::string& binaryName = "vornick-controller.bin");
    ~ServiceProcess();  // kills the service if it still runs
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The directory that holds the binary and its configuration file.
    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& relative) const { return dir_.file(relative); }
    // Creates file(relative) as a directory, with any missing parents, and
    // returns its path.
    std::string directory(const std::string& relative) const;

    // Writes VornickServices.cfg beside the binary.
    void writeConfig(const std::string& text);

    // Starts the binary with `workingDir` (default: dir()) as its working
    // directory and `arguments` after its name. Returns false when it could
    // not be started.
    bool start(const std::string& workingDir = "", const std::vector<std::string>& arguments = {});
    // start(), then waits for the running report and "Listening on port
    // <kCommandPort>...". Fails the test when either does not come.
    void startAndWaitListening();

    pid_t pid() const { return pid_; }
    NotifySocket& notify() { return *notify_; }
    // The next sd_notify datagram.
    std::optional<std::string> nextNotify(int timeoutMs = 10000) {
        return notify_->receive(timeoutMs);
    }

    // Everything the service wrote to standard output so far.
    std::string output() const;
    // Waits until standard output holds `text`.
    bool waitForOutput(const std::string& text, int timeoutMs = 10000) const;

    void sendSignal(int signal) const;
    // sigqueue(SIGRTMIN) with `value`.
    void sendControlCode(int value) const;

    // The exit status once the process ends (-1 on a time-out, 128 + n for a
    // death by signal n).
    int waitExit(int timeoutMs = 10000);
    bool running();

private:
    TempDir dir_;
    std::string binary_;
    std::unique_ptr<NotifySocket> notify_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace testsupport
