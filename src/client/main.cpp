// vornickctl: sends one request to the service on 127.0.0.1:55569 and shows
// the reply. See exit_status.h for what the exit status tells.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/arguments.h"
#include "client/connection.h"
#include "client/curl_text.h"
#include "client/exit_status.h"
#include "client/progress.h"
#include "client/reply.h"
#include "client/request.h"
#include "client/service_config.h"
#include "platform/files.h"
#include "platform/locations.h"
#include "platform/terminal.h"
#include "protocol/protocol.h"

namespace {

constexpr size_t kReceiveChunk = 4096;
constexpr int kDefaultColumns = 80;
// How often a download's wait for the next line wakes up: the bar's clock
// advances and an interrupt is seen within this time.
constexpr int kClockTickMs = 250;
// Where the lines of a service run from the build tree show.
constexpr const char* kBuildTreeOutcomeLog =
    "the terminal that runs the service (./scripts/demo.sh)";

// The error number of the first write to standard output that failed (a full disk,
// a closed pipe); 0 while every byte has gone out. A script that reads the
// answer must not take a lost one for success.
int outputError = 0;

void writeOut(const std::string& text) {
    if (text.empty()) return;
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written) {
        if (outputError == 0) outputError = lastStdioResult().number;
    }
}

void writeErr(const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

// Seconds on the monotonic clock, the time base of the progress bar.
double secondsNow() {
    using Seconds = std::chrono::duration<double>;
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void reportReceiveFailure(int error) {
    std::fprintf(stderr, "vornickctl: reading the reply failed: %s\n",
                 socketErrorText(error).c_str());
}

// Hands every piece of the reply to `onBytes` until the service closes the
// connection, or a receive fails (which is reported).
template <typename OnBytes>
void receiveUntilClose(ServiceConnection* connection, OnBytes onBytes) {
    char buffer[kReceiveChunk];
    for (;;) {
        int error = 0;
        long n = receiveReply(connection, buffer, sizeof buffer, &error);
        if (n < 0) {
            reportReceiveFailure(error);
            return;
        }
        if (n == 0) return;
        onBytes(buffer, static_cast<size_t>(n));
    }
}

// Says so when the service's configuration, as the client finds it, gives
// process 0 nothing to start: the reply to bounce is the same either way.
int bounceOutcome() {
    std::string config = findServiceConfig();
    if (config.empty() || !slotHasNoCommandLine(config, 0)) return kExitSuccess;
    writeErr("vornickctl: " + config +
             " gives process 0 no command line: the service started nothing\n");
    return kExitNothingStarted;
}

// Version commands and bounce: the whole reply, then its text. A model
// version of 0.0.0 means that no model is installed: that is said on
// standard error, and standard output stays empty for scripts.
int runShortCommand(ServiceConnection* connection, const ClientOptions& options) {
    std::string reply;
    receiveUntilClose(connection,
                      [&](const char* bytes, size_t count) { reply.append(bytes, count); });
    std::string text;
    if (!versionReplyText(reply, &text)) {
        writeErr("vornickctl: the connection closed before the reply's last line\n");
        return kExitIncompleteReply;
    }
    if (options.command == ClientCommand::ModelVersion && text == kNoVersion) {
        writeErr("vornickctl: no model installed for language '" + options.langCode +
                 "' (the service reports version " + kNoVersion + ")\n");
        return kExitNoModel;
    }
    writeOut(text + "\n");
    if (options.command == ClientCommand::Bounce) return bounceOutcome();
    return kExitSuccess;
}

void writeView(const ViewOutput& output) {
    writeOut(output.out);
    writeErr(output.err);
}

// Download: the lines are shown as they arrive, and the bar's clock runs on
// between them; the final line decides the exit status. Ctrl-C ends the
// client only: the service goes on with the download.
int runDownload(ServiceConnection* connection, const ClientOptions& options, double start) {
    OutputMode mode = options.output;
    DownloadView view;
    view.mode = mode;
    view.timing.start = start;
    view.lastLine = start;
    view.transferResultText = curlResultText;
    view.url = options.url;
    view.proxy = options.proxy;
    view.outcomeLog = serviceRunsFromBuildTree() ? kBuildTreeOutcomeLog : kServiceOutcomeLog;
    view.terminal = standardOutputIsTerminal();
    view.columns = standardOutputColumns(kDefaultColumns);

    ReplyLineSplitter splitter;
    int status = kExitIncompleteReply;
    char buffer[kReceiveChunk];
    for (;;) {
        if (interruptRequested()) {
            // After the final line only the close was still to come.
            if (status != kExitIncompleteReply) return status;
            ViewOutput output;
            showInterrupted(&view, &output);
            writeView(output);
            return kExitInterrupted;
        }
        int ready = waitReadable(connection->socket.get(), kClockTickMs);
        if (ready == 0) {
            ViewOutput output;
            showClock(&view, secondsNow(), &output);
            writeView(output);
            continue;
        }
        int error = 0;
        long n = ready < 0 ? -1 : receiveReply(connection, buffer, sizeof buffer, &error);
        if (n < 0) {
            // A wait cut short by the interrupt is no failure.
            if (interruptRequested()) continue;
            if (ready < 0) error = socketLastError();
            reportReceiveFailure(error);
            break;
        }
        if (n == 0) break;
        const char* bytes = buffer;
        size_t count = static_cast<size_t>(n);
        if (mode == OutputMode::Raw) writeOut(std::string(bytes, count));

        std::vector<ReplyLine> lines;
        splitReplyLines(&splitter, bytes, count, &lines);
        ViewOutput output;
        for (const ReplyLine& line : lines) {
            if (status == kExitIncompleteReply && line.kind == ReplyLineKind::Complete)
                status = kExitSuccess;
            if (status == kExitIncompleteReply && line.kind == ReplyLineKind::Error)
                status = kExitServiceError;
            showReplyLine(&view, line, secondsNow(), &output);
        }
        writeView(output);
    }
    if (status == kExitIncompleteReply) {
        ViewOutput output;
        showIncompleteReply(&view, &output);
        writeView(output);
    }
    return status;
}

int runClient(int argc, char** argv) {
    ClientOptions options;
    ParseMessages messages;
    int status = parseArguments(argc, argv, &options, &messages);
    writeOut(messages.out);
    writeErr(messages.err);
    if (status >= 0) return status;

    std::string request;
    std::string problem;
    if (!buildRequest(options, &request, &problem)) {
        std::fprintf(stderr, "vornickctl: %s; nothing was sent\n", problem.c_str());
        return kExitUsage;
    }

    ServiceConnection connection;
    int error = connectToService(&connection);
    if (isTimeoutError(error)) {
        std::fprintf(stderr,
                     "vornickctl: cannot reach the service at %s:%d: timed out after %d s\n",
                     kServiceAddress, kServicePort, kConnectTimeoutSeconds);
        return kExitUnreachable;
    }
    if (error != 0) {
        std::fprintf(stderr, "vornickctl: cannot connect to the service at %s:%d: %s\n",
                     kServiceAddress, kServicePort, socketErrorText(error).c_str());
        return kExitUnreachable;
    }
    double start = secondsNow();
    error = sendRequest(&connection, request.data(), request.size());
    if (error != 0) {
        std::fprintf(stderr, "vornickctl: sending the request failed: %s\n",
                     socketErrorText(error).c_str());
        return kExitIncompleteReply;
    }

    if (options.command == ClientCommand::Download) {
        watchInterruptKey();
        return runDownload(&connection, options, start);
    }
    return runShortCommand(&connection, options);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (vornickctl ... | head -c1) is a failed write,
    // reported with its own status, not a silent end by SIGPIPE.
    ignoreClosedPipes();
    int status = runClient(argc, argv);
    if (outputError != 0) {
        std::fprintf(stderr, "vornickctl: cannot write to standard output: %s\n",
                     std::strerror(outputError));
        return kExitOutputLost;
    }
    return status;
}
