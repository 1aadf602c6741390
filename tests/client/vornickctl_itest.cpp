// vornickctl against the real service: every command, the ways a download
// ends and their exit statuses, the progress bar on a pseudo-terminal, the
// values the client refuses and a service that is not there.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"
#include "support/emulator.h"
#include "support/files.h"
#include "support/frame_text.h"
#include "support/http_server.h"
#include "support/package_data.h"
#include "support/port_listener.h"
#include "support/service_process.h"
#include "support/wait.h"
#include "support/zip_builder.h"

namespace fs = std::filesystem;
using testsupport::PortListener;
using testsupport::readFile;

using testsupport::sha1Hex;

namespace {

// One minute for a whole client run, counted from the start of drain(). It has to exceed the
// slowest download below, about 8 s. A client whose output is still open after it is killed and
// gets status -1.
constexpr int kClientTimeoutMs = 60000;
// Built from the protocol's own constants, so the messages the tests expect follow a change of
// host or port.
const std::string kServiceEndpoint = std::string(kCommandHost) + ":" + std::to_string(kCommandPort);

// A run that could not be set up (no pipe, no terminal, no output file) comes back as constructed
// here, so -1 stands for that too. No test expects -1.
struct ClientRun {
    int status = -1;  // exit status; -1 when it did not end in time or died by a signal
    std::string out;
    std::string err;
};

// Reads `fds` until each reports its end (EOF, or EIO from a terminal whose
// other side has closed), or the time runs out. False on a time-out.
bool drain(std::vector<int> fds, std::vector<std::string*> sinks, int timeoutMs) {
    // One deadline for all the output, not one per read: a client that goes on printing small
    // pieces still runs out of time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t open = fds.size();
    while (open > 0) {
        // Worked out anew on each turn. A rest below one millisecond is cut to 0 and counts as a
        // time-out, so poll() never gets a negative time, which would make it wait without limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::vector<pollfd> polls;
        // Descriptors that have ended stay in the list as -1. poll() skips negative ones and
        // leaves their `revents` at 0, so one index fits `fds`, `sinks` and `polls` alike.
        for (int fd : fds) polls.push_back({fd, POLLIN, 0});
        // After a signal (EINTR) `revents` still holds the zeros set above: the loop below reads
        // nothing and the next turn polls again with the time that is left.
        if (poll(polls.data(), polls.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        for (size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not POLLIN alone: a hang-up may come without data, and it
            // is read() that then reports the end of the output or EIO.
            if (fds[i] < 0 || polls[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i], buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Only this function's copy of the list is marked. The descriptor itself stays
                // open, and the caller closes it.
                fds[i] = -1;
                --open;
            }
        }
    }
    return true;
}

// Reaps the child and turns its wait status into ClientRun's. A client that ran out of time is
// killed first, as waitpid() would otherwise block on it. Its status is -1 whatever waitpid() then
// reports.
int waitForChild(pid_t pid, bool endedInTime) {
    if (!endedInTime) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!endedInTime || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs in the forked child and replaces it with the client. What is executed is the first word
// emulatedCommand() gives back, and it has to be a path, since execv() does not search PATH.
[[noreturn]] void execClient(const std::vector<std::string>& args,
                             const std::string& binary = VORNICKCTL_BINARY) {
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    words = testsupport::emulatedCommand(std::move(words));
    std::vector<char*> argv;
    // By reference, because argv points into the strings of `words`: a pointer into a copy would
    // dangle, and `words` must not change from here on.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(words[0].c_str(), argv.data());
    // Reached only when execv() fails. _exit() keeps the child from running the test program's
    // exit handlers and from flushing its copy of the output buffers a second time. 127 is the
    // shell's status for a command that cannot be run.
    _exit(127);
}

// Runs vornickctl (the built one, or a copy at `binary`) with standard
// output and error on pipes, or with standard output on `outputFile` (a
// path to open for writing) when one is given.
ClientRun runClient(const std::vector<std::string>& args,
                    const std::string& binary = VORNICKCTL_BINARY,
                    const char* outputFile = nullptr) {
    ClientRun run;
    int outPipe[2];
    int errPipe[2];
    // The copies dup2() makes in the child do not carry O_CLOEXEC, so the client keeps its
    // descriptors 1 and 2 and none of the pipes' original ends.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return run;
    if (outputFile != nullptr) {
        // The file takes the place of the pipe's writing end, so the child's code below serves
        // both cases. The -1 tells the clean-up that there is no reading end to close.
        close(outPipe[0]);
        outPipe[0] = -1;
        close(outPipe[1]);
        // No O_CREAT: the path has to exist already, as /dev/full does.
        outPipe[1] = open(outputFile, O_WRONLY | O_CLOEXEC);
        if (outPipe[1] < 0) return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execClient(args, binary);
    }
    // The parent gives up its writing ends before it reads. While it held one, the pipe would not
    // report its end and drain() would wait until the time-out.
    close(outPipe[1]);
    close(errPipe[1]);
    // With an output file only standard error is read, and `run.out` stays empty.
    bool ended = outputFile != nullptr
                     ? drain({errPipe[0]}, {&run.err}, kClientTimeoutMs)
                     : drain({outPipe[0], errPipe[0]}, {&run.out, &run.err}, kClientTimeoutMs);
    if (outPipe[0] >= 0) close(outPipe[0]);
    close(errPipe[0]);
    // The status is fetched after the output has been read. The other way round, a client blocked
    // on a full pipe would not exit and the wait would not return.
    run.status = waitForChild(pid, ended);
    return run;
}

// Runs vornickctl with standard output on a pipe whose reading end is
// closed before it starts, and SIGPIPE at its default, as in a shell's
// "vornickctl ... | true" whose reader is gone.
ClientRun runClientIntoClosedPipe(const std::vector<std::string>& args,
                                  const std::string& binary = VORNICKCTL_BINARY) {
    ClientRun run;
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return run;
    // Closed before the fork, so that the client's first write already finds no reader. Closed
    // later, a short reply could still fit into the pipe's buffer and the write would succeed.
    close(outPipe[0]);
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so a test program that ignores SIGPIPE
        // would hand that on and hide a client that does not deal with it. Death by the signal
        // shows as status -1.
        signal(SIGPIPE, SIG_DFL);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execClient(args, binary);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    bool ended = drain({errPipe[0]}, {&run.err}, kClientTimeoutMs);
    close(errPipe[0]);
    run.status = waitForChild(pid, ended);
    return run;
}

// Runs vornickctl with standard output on a pseudo-terminal `columns` wide
// (output post-processing off, so its bytes arrive as written) and standard
// error on a pipe. `whileRunning`, when given, runs on a thread of its own
// with the client's process id while the client runs.
ClientRun runClientOnTerminal(const std::vector<std::string>& args, int columns,
                              const std::function<void(pid_t)>& whileRunning = nullptr) {
    ClientRun run;
    // O_NOCTTY, here and for the other side, keeps the pseudo-terminal from becoming the
    // controlling terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The other side can be opened only after grantpt() and unlockpt().
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return run;
    // The current modes are read first so that only OPOST changes. With it on, a terminal usually
    // turns "\n" into "\r\n": "\nCOMPLETE\n" would arrive as "\r\nCOMPLETE\r\n", and the tests,
    // which split the bar at '\r', would see frames that were not drawn.
    termios modes{};
    tcgetattr(terminal, &modes);
    modes.c_oflag &= ~OPOST;
    tcsetattr(terminal, TCSANOW, &modes);
    // Set before the fork, so the client finds this width from its first look at the terminal.
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    ioctl(terminal, TIOCSWINSZ, &size);

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(terminal, 1);
        // Standard error stays off the terminal, so that messages do not mix with the bar's bytes
        // and can be compared whole.
        dup2(errPipe[1], 2);
        execClient(args);
    }
    // The parent's copy of the terminal side has to go: while it is open, reading the master does
    // not fail with EIO when the client ends, and drain() would run into its time-out.
    close(terminal);
    close(errPipe[1]);
    std::thread during;
    if (whileRunning) during = std::thread(whileRunning, pid);
    bool ended = drain({master, errPipe[0]}, {&run.out, &run.err}, kClientTimeoutMs);
    close(master);
    close(errPipe[0]);
    // Joined before the child is reaped. Until waitpid() the process id stays reserved, even if
    // the client has exited, so a kill() in `whileRunning` cannot hit an unrelated process.
    if (during.joinable()) during.join();
    run.status = waitForChild(pid, ended);
    return run;
}

// Splits at '\n' and drops it. A closing '\n' adds no empty line, an empty line in between is
// kept, and a last line without '\n' counts: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// True for '\r', a tab, the escape byte and DEL; only '\n' is let through. The bytes are read as
// unsigned: with a signed char, those from 0x80 up would be negative and would count as control
// characters.
bool holdsControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    }
    return false;
}

// The percentage of a text that starts with "download  NN%", and the
// position after its '%'; -1 when the text does not start so.
int leadingPercent(const std::string& text, size_t* after) {
    const std::string word = "download ";
    if (text.rfind(word, 0) != 0) return -1;
    // Skips the padding in front of the number. For "download   7%" the digit is at 11, the '%' at
    // 12, `after` becomes 13 and the result is 7.
    size_t digits = text.find_first_not_of(' ', word.size());
    if (digits == std::string::npos) return -1;
    size_t end = text.find_first_not_of("0123456789", digits);
    // `end == digits` means that no digit came, as in the bar of unknown size, "download   ?%",
    // which therefore gives -1. The number itself is not held to 100.
    if (end == digits || end == std::string::npos || text[end] != '%') return -1;
    *after = end + 1;
    return std::stoi(text.substr(digits, end - digits));
}

// Nothing may follow the '%', which is what tells a plain line from a frame of the bar.
bool isPlainProgressLine(const std::string& line) {
    size_t after = 0;
    return leadingPercent(line, &after) >= 0 && after == line.size();
}

// The percentage of a bar "download  NN% [###---] stats", with the stats
// after the bar in `stats`; -1 when it is none.
int barPercent(const std::string& frame, std::string* stats) {
    // Stays 0 when the text has no percentage. The search for ']' below is then harmless, and the
    // test of `percent` comes before its result matters.
    size_t after = 0;
    int percent = leadingPercent(frame, &after);
    size_t close = frame.find(']', after);
    if (percent < 0 || frame.compare(after, 2, " [") != 0 || close == std::string::npos) return -1;
    *stats = frame.substr(close + 1);
    // The text between the brackets. In "download  42% [####------]" `after` is 13, the cells
    // begin at 15 and ']' is at 25, so 25 - 13 - 2 = 10 cells are taken.
    std::string cells = frame.substr(after + 2, close - after - 2);
    // The cells have to be '#' first and then '-' to the end. For "##-#" `filled` is 2 and the
    // search from there stops at 3, so it is refused. A full bar has no cell other than '#' and
    // passes.
    size_t filled = cells.find_first_not_of('#');
    if (filled != std::string::npos && cells.find_first_not_of('-', filled) != std::string::npos)
        return -1;
    return percent;
}

// True when `reply` is "DOWNLOAD: d.dddddd" lines and then "COMPLETE", each
// ending in CR LF.
bool isProgressThenComplete(const std::string& reply) {
    const std::string complete = "COMPLETE\r\n";
    // The length is tested first: the subtraction is unsigned and would wrap around for a reply
    // shorter than "COMPLETE\r\n". The loop below relies on this as well.
    if (reply.size() < complete.size() ||
        reply.compare(reply.size() - complete.size(), complete.size(), complete) != 0) {
        return false;
    }
    size_t lines = 0;
    for (size_t start = 0; start < reply.size() - complete.size(); ++lines) {
        // Found each time, since `start` lies in front of the final "COMPLETE\r\n", which itself
        // holds a CR LF.
        size_t end = reply.find("\r\n", start);
        std::string line = reply.substr(start, end - start);
        // 10 characters of "DOWNLOAD: " and 8 of "d.dddddd" make 18: the point is at 11 and the
        // decimals at 12 to 17. The length is tested first, so line[11] exists.
        if (line.size() != 18 || line.rfind("DOWNLOAD: ", 0) != 0 || line[11] != '.' ||
            line.find_first_not_of("0123456789", 12) != std::string::npos) {
            return false;
        }
        start = end + 2;
    }
    // A reply of "COMPLETE" alone is refused: at least one progress line has to come first.
    return lines > 0;
}

// A package that arrives in slices with a pause before each after the
// first, so that the service sends several progress lines.
testsupport::HttpRoute slowRoute(const std::string& body, int delayMs = 100) {
    // A body of 200 KiB leaves in 13 slices of at most 16 KiB, so with the default pause it takes
    // at least 1.2 s. Tests that need a longer transfer raise the pause or the size.
    testsupport::HttpRoute route;
    route.body = body;
    route.chunkSize = 16 * 1024;
    route.chunkDelayMs = delayMs;
    return route;
}

// `modelBytes` sets the size, and so the length of the transfer. The version is what the tests
// read back from the models directory to see that the package was installed.
std::string packageOf(const std::string& version, size_t modelBytes) {
    return testsupport::buildZip({
        {.name = "ENG/version.txt", .data = version + "\n"},
        {.name = "ENG/model.bin", .data = std::string(modelBytes, 'm')},
    });
}

// GoogleTest builds a new fixture object for each test, so each one has a service and an HTTP
// server of its own, and routes or installed files are not carried over.
class VornickctlWithService : public ::testing::Test {
protected:
    // The directories, the version files and the configuration that names them are all in place
    // before the service starts.
    void SetUp() override {
        models_ = service_.file("models");
        fs::create_directories(service_.file("downloads"));
        fs::create_directories(models_);
        // The second line is there to be left out: the engine-version test expects "7.1.0" alone.
        testsupport::writeFile(service_.file("engine.txt"), "7.1.0\nsecond line\n");
        testsupport::writeFile(models_ + "/FRA/version.txt", "3.0.2\n");
        // The command line of process 0 leaves a file behind, so that a test can see whether
        // bounce really started it.
        service_.writeConfig("[Process0]\nCommandLine=sh -c \"echo started > " +
                             service_.file("bounced.txt") +
                             "\"\n"
                             "[Controller]\nspeechEngineVersionFilePath=" +
                             service_.file("engine.txt") +
                             "\n"
                             "[Downloader]\nspeechModelDownloadPath=" +
                             service_.file("downloads") +
                             "/\n"
                             "speechModelExtractPath=" +
                             models_ + "/\n");
        service_.startAndWaitListening();
    }

    // The digest is that of `body`, whatever the route serves. A test whose transfer fails before
    // the digest matters may pass any text, as the HTTP error test does with "x".
    std::vector<std::string> downloadArgs(const std::string& path, const std::string& body,
                                          std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"download", http_.url(path), "--sha1", sha1Hex(body)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    testsupport::ServiceProcess service_;
    testsupport::HttpServer http_;
    std::string models_;
};

TEST_F(VornickctlWithService, VersionCommandsAndBouncePrintTheReplyTextAlone) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // For XYZ, which has no version file, the service reports 0.0.0. The client turns that into
    // status 5 and a message and leaves standard output empty, so a script does not take it for a
    // version.
    const Case cases[] = {
        {{"engine-version"}, 0, "7.1.0\n", ""},
        {{"model-version", "FRA"}, 0, "3.0.2\n", ""},
        {{"model-version", "XYZ"},
         5,
         "",
         "vornickctl: no model installed for language 'XYZ' (the service reports version "
         "0.0.0)\n"},
        {{"bounce"}, 0, "bouncing\n", ""},
    };
    for (const Case& c : cases) {
        ClientRun run = runClient(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back() << " stderr: " << run.err;
        EXPECT_EQ(run.out, c.out) << c.args.back();
        EXPECT_EQ(run.err, c.err) << c.args.back();
    }
    // The reply does not show that anything was started; the file written by the command line of
    // process 0 does.
    EXPECT_EQ(readFile(service_.file("bounced.txt")), "started\n")
        << "bounce did not start process 0";
}

TEST_F(VornickctlWithService, ADownloadOffATerminalPrintsPlainProgressLinesAndComplete) {
    std::string zip = packageOf("5.0.0", 200 * 1024);
    http_.route("/ENG.zip", slowRoute(zip));
    ClientRun run = runClient(downloadArgs("/ENG.zip", zip));

    EXPECT_EQ(run.status, 0) << "stderr: " << run.err;
    EXPECT_EQ(run.err, "");
    // No '\r' and no escape sequences: off a terminal the output has to read well in a file.
    EXPECT_FALSE(holdsControlCharacter(run.out)) << run.out;
    std::vector<std::string> lines = linesOf(run.out);
    // An ASSERT, because the checks below index from the end. Three lines mean at least one
    // progress line before "download 100%" and "COMPLETE".
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines.back(), "COMPLETE");
    EXPECT_EQ(lines[lines.size() - 2], "download 100%") << run.out;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(isPlainProgressLine(lines[i])) << "line: " << lines[i];
    }
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "5.0.0\n");
}

TEST_F(VornickctlWithService, QuietPrintsNothingAndRawPrintsTheReplyAsItCame) {
    std::string zip = packageOf("5.0.1", 100 * 1024);
    http_.route("/ENG.zip", slowRoute(zip));

    ClientRun quiet = runClient(downloadArgs("/ENG.zip", zip, {"--quiet"}));
    EXPECT_EQ(quiet.status, 0) << "stderr: " << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    // The same package a second time, now with the service's CR LF line ends kept, which
    // isProgressThenComplete() insists on.
    ClientRun raw = runClient(downloadArgs("/ENG.zip", zip, {"--raw"}));
    EXPECT_EQ(raw.status, 0) << "stderr: " << raw.err;
    EXPECT_TRUE(isProgressThenComplete(raw.out)) << "raw reply: " << raw.out;
}

TEST_F(VornickctlWithService, CompressionNoneAndAProxyReachTheService) {
    testsupport::HttpProxy proxy;
    const std::string body = "a plain model file";
    http_.route("/voice.bin", slowRoute(body, 0));
    ClientRun run = runClient(
        downloadArgs("/voice.bin", body, {"--compression", "none", "--proxy", proxy.address()}));

    EXPECT_EQ(run.status, 0) << "stderr: " << run.err;
    EXPECT_EQ(readFile(models_ + "/voice.bin"), body);
    ASSERT_EQ(proxy.requestLines().size(), 1u) << "the transfer did not go through the proxy";
    // A request sent to an HTTP proxy names the whole url, where one sent straight to the server
    // has only the path. The line therefore shows that the proxy's address reached the service and
    // was used.
    EXPECT_EQ(proxy.requestLines()[0], "GET " + http_.url("/voice.bin") + " HTTP/1.1");
}

TEST_F(VornickctlWithService, AnErrorLineGoesToStandardErrorWithTheServiceErrorStatus) {
    const std::string body = "not what was expected";
    http_.route("/ENG.zip", slowRoute(body, 0));
    // Well formed, so the client lets it through and the mismatch is found by the service, after
    // the transfer.
    const std::string wrong(40, '0');
    ClientRun run = runClient({"download", http_.url("/ENG.zip"), "--sha1", wrong});

    EXPECT_EQ(run.status, 1) << "stdout: " << run.out;
    EXPECT_EQ(run.err, "ERROR 0.0: SHA-1 hashes don't match (expected " + wrong + "; got " +
                           sha1Hex(body) + ")\n");
    // Progress lines may have been printed before the error, so standard output is not expected to
    // be empty.
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
}

TEST_F(VornickctlWithService, AnUpperCaseDigestOrASha1sumLineInstallsThePackage) {
    const std::string body = "a plain model file";
    http_.route("/voice.bin", slowRoute(body, 0));
    std::string upper = sha1Hex(body);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The two line forms of sha1sum: two spaces before the name in text mode, a space and '*' in
    // binary mode. The digest counts in either case of its letters.
    for (const std::string& sha1 : {upper, sha1Hex(body) + "  voice.bin", upper + " *voice.bin"}) {
        // Removes what the round before installed; otherwise its file would satisfy the check
        // below even if this download installed nothing. In the first round there is nothing to
        // remove, which is no error.
        fs::remove(models_ + "/voice.bin");
        ClientRun run = runClient(
            {"download", http_.url("/voice.bin"), "--sha1", sha1, "--compression", "none"});
        EXPECT_EQ(run.status, 0) << sha1 << " stderr: " << run.err;
        EXPECT_EQ(readFile(models_ + "/voice.bin"), body) << sha1;
    }
}

TEST_F(VornickctlWithService, AFailedTransferShowsTheServiceLineAndCurlsText) {
    // Nothing listens on port 1 of the loopback address: the transfer fails
    // to connect.
    ClientRun run = runClient({"download", "http://127.0.0.1:1/ENG.zip", "--sha1", sha1Hex("")});
    EXPECT_EQ(run.status, 1) << "stdout: " << run.out;
    // Three lines: the service's own, libcurl's text for code 7 (CURLE_COULDNT_CONNECT) and the
    // client's hint. The middle one is taken from the linked libcurl, as its wording may differ
    // between versions.
    EXPECT_EQ(run.err, "ERROR 2.7 curl_easy_perform returned 7\nvornickctl: the transfer failed: " +
                           std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) +
                           "\nvornickctl: nothing accepts connections at the package server "
                           "127.0.0.1:1\n");
}

TEST_F(VornickctlWithService, ADownloadCutOffWithoutAFinalLineHasItsOwnStatus) {
    // 1 MiB in slices of 16 KiB with 200 ms between them takes over 12 s, so the kill, 700 ms
    // after the request was seen, falls well inside the transfer.
    std::string zip = packageOf("6.0.0", 1024 * 1024);
    http_.route("/ENG.zip", slowRoute(zip, 200));
    ClientRun run;
    // On a thread of its own, since runClient() returns only when the client has ended. `run` is
    // read after join() and needs no lock.
    std::thread client([&] { run = runClient(downloadArgs("/ENG.zip", zip)); });

    // The transfer is under way; the service dies in the middle of it.
    testsupport::waitUntil(10000, [&] { return !http_.requestLines().empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // SIGKILL cannot be caught, so the service has no chance to send a last line, and the client
    // sees the connection close.
    service_.sendSignal(SIGKILL);
    service_.waitExit();
    client.join();

    EXPECT_EQ(run.status, 3) << "stdout: " << run.out << " stderr: " << run.err;
    EXPECT_NE(run.err.find("the connection closed before the reply's last line"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("COMPLETE"), std::string::npos) << run.out;
}

TEST_F(VornickctlWithService, OnATerminalOneProgressBarIsRedrawnAndEndedCleanly) {
    const int columns = 60;
    std::string zip = packageOf("5.1.0", 300 * 1024);
    http_.route("/ENG.zip", slowRoute(zip));
    ClientRun run = runClientOnTerminal(downloadArgs("/ENG.zip", zip), columns);

    ASSERT_EQ(run.status, 0) << "stderr: " << run.err;
    const std::string ending = "\nCOMPLETE\n";
    // Without this check the subtraction below would wrap around for a shorter output.
    ASSERT_GE(run.out.size(), ending.size());
    ASSERT_EQ(run.out.substr(run.out.size() - ending.size()), ending)
        << "terminal bytes: " << run.out;
    std::string bars = run.out.substr(0, run.out.size() - ending.size());
    ASSERT_EQ(bars.find('\n'), std::string::npos) << "the bar took more than one line: " << run.out;
    ASSERT_EQ(bars[0], '\r') << run.out;

    std::vector<std::string> frames;
    // Starts behind the leading '\r'. With `<=`, a '\r' at the very end adds an empty frame, which
    // barPercent() refuses: "\rA\rB" gives "A" and "B", "\rA\r" gives "A" and "".
    for (size_t start = 1, end; start <= bars.size(); start = end + 1) {
        end = bars.find('\r', start);
        if (end == std::string::npos) end = bars.size();
        frames.push_back(bars.substr(start, end - start));
    }
    ASSERT_GE(frames.size(), 3u) << "the bar was not redrawn: " << run.out;
    int lastPercent = -1;
    std::string stats;
    for (const std::string& frame : frames) {
        int percent = barPercent(frame, &stats);
        ASSERT_GE(percent, 0) << "frame: [" << frame << "]";
        // One column stays free: a line that fills the width can make the terminal wrap, and '\r'
        // would then return to the wrong line.
        EXPECT_LT(static_cast<int>(frame.size()), columns) << frame;
        // Frames are drawn over one another, so a shorter one would leave the end of the one
        // before it on the screen.
        EXPECT_EQ(frame.size(), frames[0].size()) << "a frame does not cover the last: " << frame;
        EXPECT_GE(percent, lastPercent) << "the bar went back: " << run.out;
        lastPercent = percent;
    }
    EXPECT_EQ(lastPercent, 100);
    EXPECT_NE(frames.back().find(std::string(10, '#') + "]"), std::string::npos) << frames.back();
    // `stats` still holds the text of the last frame, from the loop's last turn.
    EXPECT_EQ(stats.rfind(" done in ", 0), 0u) << frames.back();
    // The package arrives over a few seconds: some frame in between knows the
    // rate and the time left.
    bool rated = std::any_of(frames.begin(), frames.end(), [](const std::string& frame) {
        // The rate is in percent per second: a progress line carries a fraction of the package and
        // no byte count.
        return frame.find("%/s  ") != std::string::npos && frame.find(" left") != std::string::npos;
    });
    EXPECT_TRUE(rated) << run.out;
}

TEST(Vornickctl, RefusesACarriageReturnOrLineFeedInAValueBeforeConnecting) {
    // Takes the service's port, so that a client that connected in spite of the bad value would be
    // noticed. The port has to be free, hence no service in this test.
    PortListener listener;
    ASSERT_TRUE(listener.listening()) << "port " << kCommandPort << " is taken";
    const std::string sha1(40, 'a');
    // Line ends at the end, in the middle and at the start of a value, in the url, the digest, the
    // proxy and the language.
    const std::vector<std::vector<std::string>> cases = {
        {"download", "http://127.0.0.1/a.zip\r\n", "--sha1", sha1},
        {"download", "http://127.0.0.1/a.zip\nproxy=http://evil:1", "--sha1", sha1},
        {"download", "http://127.0.0.1/a.zip", "--sha1", sha1 + "\r"},
        {"download", "http://127.0.0.1/a.zip", "--sha1", sha1, "--proxy", "http://p:3128\n"},
        {"download", "http://127.0.0.1/a.zip", "--sha1", sha1, "--proxy", "\rhttp://p:3128"},
        {"model-version", "EN\r\nG"},
    };
    for (const auto& args : cases) {
        ClientRun run = runClient(args);
        EXPECT_EQ(run.status, 2) << args[1] << " stderr: " << run.err;
        EXPECT_NE(run.err.find("carriage return or line feed, which the protocol cannot carry"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Asked once, after all the runs: a connection from any one of them fails the test.
    EXPECT_FALSE(listener.connected()) << "a refused request still connected to the port";
}

TEST(Vornickctl, RefusesAMalformedDigestBeforeConnecting) {
    PortListener listener;
    ASSERT_TRUE(listener.listening()) << "port " << kCommandPort << " is taken";
    // Too short, too long, 40 digits followed by one space where sha1sum puts two characters, and
    // 40 letters that are not hexadecimal digits.
    for (const std::string& sha1 : {std::string("ab"), std::string(41, 'a'),
                                    std::string(40, 'a') + " file.zip", std::string(40, 'x')}) {
        ClientRun run = runClient({"download", "http://127.0.0.1/a.zip", "--sha1", sha1});
        EXPECT_EQ(run.status, 2) << sha1 << " stderr: " << run.err;
        EXPECT_EQ(run.err, "vornickctl: the SHA-1 digest '" + sha1 +
                               "' is neither 40 hexadecimal digits nor a line of sha1sum output; "
                               "nothing was sent\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(listener.connected()) << "a refused digest still connected to the port";
}

TEST_F(VornickctlWithService, AnAnswerThatCannotBeWrittenIsAFailureOfItsOwn) {
    // The first element names its type so that the type of the list can be deduced; the bare
    // braces after it are then converted to it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"engine-version"}, {"--version"}, {"--help"}}) {
        // Writes to /dev/full fail with "No space left on device", while opening it succeeds.
        ClientRun run = runClient(args, VORNICKCTL_BINARY, "/dev/full");
        EXPECT_EQ(run.status, 7) << args[0] << " stderr: " << run.err;
        EXPECT_EQ(run.err, "vornickctl: cannot write to standard output: No space left on device\n")
            << args[0];
    }

    // A reader that has gone: status 7 and its line, not death by SIGPIPE;
    // a download still ends, and installs, before the client says so.
    std::string zip = packageOf("5.4.0", 64 * 1024);
    http_.route("/ENG.zip", slowRoute(zip, 0));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"model-version", "FRA"},
                                                 {"--help"},
                                                 downloadArgs("/ENG.zip", zip)}) {
        ClientRun run = runClientIntoClosedPipe(args);
        EXPECT_EQ(run.status, 7) << args[0] << " stderr: " << run.err;
        EXPECT_EQ(run.err, "vornickctl: cannot write to standard output: Broken pipe\n") << args[0];
    }
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "5.4.0\n");
}

// libcurl's 22 is any status of 400 or more, from the server or the proxy:
// the client names none, and sends the user to the service's journal, which
// names it. A client outside the build tree, as installed, says "journal".
TEST_F(VornickctlWithService, AnHttpErrorStatusIsNamedByTheJournalNotGuessedByTheClient) {
    testsupport::TempDir elsewhere;
    const std::string client = elsewhere.file("vornickctl");
    fs::copy_file(VORNICKCTL_BINARY, client);
    const std::string server = "127.0.0.1:" + std::to_string(http_.port());
    const std::string failed =
        "ERROR 2.7 curl_easy_perform returned 22\nvornickctl: the transfer failed: " +
        std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) + "\n";
    // Each status has a path of its own, so that the journal line looked for below can only be the
    // one of this round.
    for (int status : {401, 403, 404, 407, 410, 500}) {
        const std::string path = "/" + std::to_string(status) + ".zip";
        testsupport::HttpRoute route;
        route.status = status;
        route.body = "refused";
        http_.route(path, route);
        ClientRun run = runClient(downloadArgs(path, "x"), client);
        EXPECT_EQ(run.status, 1) << status;
        EXPECT_EQ(run.err, failed + "vornickctl: the package server " + server +
                               " answered with an HTTP error status (400 or more); the "
                               "service's journal (journalctl -u vornick-controller) shows which\n")
            << status;
        // Waited for, as the service may write its line after the client has its answer. "1 try"
        // also says that none of these statuses, not even 500, made the service try again.
        EXPECT_TRUE(service_.waitForOutput(path +
                                           ": ERROR 2.7 curl_easy_perform returned 22 (HTTP " +
                                           std::to_string(status) + "; 1 try)"))
            << status << ": " << service_.output();
    }

    testsupport::HttpProxy proxy;
    // The proxy answers by itself, so the 404 route of the server is not reached. The client
    // cannot tell the two apart and has to name both, while the journal names the proxy.
    proxy.answerEveryRequestWith(407);
    ClientRun viaProxy =
        runClient(downloadArgs("/404.zip", "x", {"--proxy", proxy.address()}), client);
    EXPECT_EQ(viaProxy.status, 1);
    EXPECT_EQ(viaProxy.err,
              failed + "vornickctl: the package server " + server +
                  " or the proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                  " answered with an HTTP error status (400 or more); the service's journal "
                  "(journalctl -u vornick-controller) shows which status and which of the two "
                  "sent it\n");
    EXPECT_TRUE(service_.waitForOutput("HTTP 407 from the proxy")) << service_.output();

    // --quiet: the service's line alone.
    ClientRun quiet = runClient(downloadArgs("/404.zip", "x", {"--quiet"}), client);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "ERROR 2.7 curl_easy_perform returned 22\n");
}

TEST(Vornickctl, AnswersVersionAndNamesAnUnknownCommand) {
    ClientRun version = runClient({"--version"});
    EXPECT_EQ(version.status, 0);
    // The macro and "\n" are joined as adjacent literals, so VORNICK_VERSION has to be a string
    // literal.
    EXPECT_EQ(version.out, VORNICK_VERSION "\n");
    EXPECT_EQ(version.err, "");

    ClientRun unknown = runClient({"frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err,
              "vornickctl: unknown command 'frobnicate'\nRun 'vornickctl --help' for usage.\n");
    EXPECT_EQ(unknown.out, "");
}

TEST(Vornickctl, SaysSoWhenTheServiceCannotBeReached) {
    // No service is started here, so the port has to be free for the connection to be refused. The
    // download's values are well formed: status 4 shows that they passed the client's checks.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"engine-version"},
          {"download", "http://127.0.0.1/a.zip", "--sha1", std::string(40, 'a')}}) {
        ClientRun run = runClient(args);
        EXPECT_EQ(run.status, 4) << args[0];
        EXPECT_EQ(run.err, "vornickctl: cannot connect to the service at " + kServiceEndpoint +
                               ": Connection refused\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST(Vornickctl, GivesUpConnectingAfterFiveSeconds) {
    // A listener whose backlog is full and that never accepts: the kernel
    // drops further connection attempts silently, as a loopback interface
    // that is down would.
    PortListener listener(kCommandPort, 0);
    // The listener has to hold the port itself: with another program there, the client might get
    // an answer.
    ASSERT_TRUE(listener.listening()) << "port " << kCommandPort << " is taken";
    listener.fillBacklog(3);

    auto start = std::chrono::steady_clock::now();
    ClientRun run = runClient({"engine-version"});
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.err, "vornickctl: cannot reach the service at " + kServiceEndpoint +
                           ": timed out after 5 s\n");
    // The message already names the 5 s; this only shows that the wait was really cut short. The
    // margin leaves room for a slow machine and is still below the kernel's own limit for
    // connecting, which is minutes by default on Linux.
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the connect was not bounded";
}

// The frames of a bar drawn on a terminal: the texts between its '\r's,
// up to the first line end.
std::vector<std::string> barFrames(const std::string& terminalBytes) {
    std::vector<std::string> frames;
    std::string bars = terminalBytes.substr(0, terminalBytes.find('\n'));
    for (size_t start = 0, end; start < bars.size(); start = end + 1) {
        end = bars.find('\r', start);
        if (end == std::string::npos) end = bars.size();
        // Empty texts are dropped, such as the one in front of the first '\r':
        // "\rA\rB\nCOMPLETE\n" gives "A" and "B". Without a '\n' the whole text is taken.
        if (end > start) frames.push_back(bars.substr(start, end - start));
    }
    return frames;
}

// A pause in the middle of the package: the bar's clock goes on, and after
// five seconds the bar says how long nothing has come.
TEST_F(VornickctlWithService, DuringAStallTheBarsClockRunsAndSaysHowLongNothingHasCome) {
    std::string zip = packageOf("5.2.0", 100 * 1024);
    testsupport::HttpRoute route;
    route.body = zip;
    // Half the size alone would leave a third slice of one byte for an odd size: 101 bytes would
    // go as 50, 50 and 1, but go as 51 and 50 with the 1 added.
    route.chunkSize = zip.size() / 2 + 1;  // two writes, with the pause between them
    // Two seconds more than the five after which the bar speaks up, so that its clock can be seen
    // to move on.
    route.chunkDelayMs = 7000;
    http_.route("/ENG.zip", route);
    ClientRun run = runClientOnTerminal(downloadArgs("/ENG.zip", zip), 70);

    ASSERT_EQ(run.status, 0) << "stderr: " << run.err << " terminal: " << run.out;
    std::vector<std::string> frames = barFrames(run.out);
    std::vector<std::string> quiet;
    for (const std::string& frame : frames) {
        // Matches 0:00 to 0:09, so a notice that came too early would be collected too, and the
        // check of the first one for 0:05 would fail.
        if (frame.find("nothing for 0:0") != std::string::npos) quiet.push_back(frame);
    }
    ASSERT_GE(quiet.size(), 2u) << "terminal bytes: " << run.out;
    EXPECT_NE(quiet.front().find("nothing for 0:05"), std::string::npos) << quiet.front();
    EXPECT_NE(quiet.front(), quiet.back()) << "the clock stood still";
    EXPECT_NE(frames.back().find("done in"), std::string::npos) << frames.back();
}

// Ctrl-C ends the client with one line and status 130; the service goes on
// and installs the package. The built client has the demo's configuration
// beside it: the service's lines show on the terminal that runs it.
TEST_F(VornickctlWithService, CtrlCDuringADownloadSaysTheServiceGoesOnAndExits130) {
    std::string zip = packageOf("5.3.0", 256 * 1024);
    // 256 KiB in slices of 16 KiB with 300 ms between them takes more than 4 s, so the signal,
    // half a second after the request was seen, finds the download under way.
    http_.route("/ENG.zip", slowRoute(zip, 300));
    ClientRun run = runClientOnTerminal(downloadArgs("/ENG.zip", zip), 70, [&](pid_t client) {
        testsupport::waitUntil(10000, [&] { return !http_.requestLines().empty(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Sent directly, because the pseudo-terminal is not the client's controlling terminal and
        // a typed Ctrl-C would raise no signal there.
        kill(client, SIGINT);
    });

    // 128 + 2, the number of SIGINT: what a shell reports for a command ended by Ctrl-C. The
    // client exits by itself with it, since death by the signal would show as -1.
    EXPECT_EQ(run.status, 130) << "stderr: " << run.err;
    EXPECT_EQ(run.err,
              "vornickctl: interrupted; the service goes on with the download and the "
              "installation, and its outcome shows in the terminal that runs the service "
              "(./scripts/demo.sh)\n");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n') << "the bar's line was left open: " << run.out;
    // The service is still downloading when the client has gone, so the installed file is read
    // only after its "COMPLETE" has been seen.
    EXPECT_TRUE(service_.waitForOutput("COMPLETE", 30000)) << service_.output();
    EXPECT_EQ(readFile(models_ + "/ENG/version.txt"), "5.3.0\n");
}

// A server that sends no size: every progress line says 0; the bar says the
// size is unknown and how long ago data came, and ends full.
TEST_F(VornickctlWithService, WithNoSizeTheBarSaysSoAndWhenDataLastCame) {
    std::string zip = packageOf("5.5.0", 200 * 1024);
    testsupport::HttpRoute route = slowRoute(zip, 250);
    route.announceLength = false;
    http_.route("/ENG.zip", route);
    ClientRun run = runClientOnTerminal(downloadArgs("/ENG.zip", zip), 70);

    ASSERT_EQ(run.status, 0) << "stderr: " << run.err << " terminal: " << run.out;
    std::vector<std::string> frames = barFrames(run.out);
    ASSERT_GE(frames.size(), 3u) << run.out;
    bool unknown = std::any_of(frames.begin(), frames.end(), [](const std::string& frame) {
        // Compared as text, since leadingPercent() finds no digits in "?%" and would give -1.
        return frame.rfind("download   ?% [", 0) == 0 &&
               frame.find("] size unknown, data 0:0") != std::string::npos;
    });
    EXPECT_TRUE(unknown) << run.out;
    for (const std::string& frame : frames) {
        EXPECT_EQ(frame.find(" left"), std::string::npos) << "a time left with no size: " << frame;
    }
    EXPECT_EQ(frames.back().rfind("download 100% [", 0), 0u) << frames.back();
    EXPECT_NE(frames.back().find("done in"), std::string::npos) << frames.back();
}

// About 1 MB/s for about 8 s: the time left counts down from the first
// rated frame (a jitter of a second at most), and reads 0:00 only at 100%.
TEST_F(VornickctlWithService, ASteadyTransfersTimeLeftCountsDown) {
    std::string zip = packageOf("5.6.0", 8 * 1024 * 1024);
    testsupport::HttpRoute route = slowRoute(zip, 62);
    // 8 MiB in slices of 64 KiB makes at least 128 slices; with 62 ms between them they take just
    // under 8 s, at about 1 MB/s.
    route.chunkSize = 64 * 1024;
    http_.route("/ENG.zip", route);
    ClientRun run = runClientOnTerminal(downloadArgs("/ENG.zip", zip), 80);

    ASSERT_EQ(run.status, 0) << "stderr: " << run.err << " terminal: " << run.out;
    int last = -1;
    int rated = 0;
    for (const std::string& frame : barFrames(run.out)) {
        int left = testsupport::secondsLeft(frame);
        // A negative result is taken to mean that the frame shows no time left, and `last` stays
        // that of the last frame that did.
        if (left < 0) continue;
        ++rated;
        if (last >= 0) {
            // After a frame with 5 s left, one with 6 passes and one with 7 fails.
            EXPECT_LE(left, last + 1) << "the time left jumped up: " << run.out;
        }
        if (frame.rfind("download 100%", 0) != 0) {
            EXPECT_GE(left, 1) << frame;
        }
        last = left;
    }
    // Without this the test would pass with no time left shown at all, since the checks above
    // would not have run.
    EXPECT_GE(rated, 5) << run.out;
}

// The reply to bounce is the same whether or not process 0 has a command
// line; the client reads the configuration beside it, as the service does.
TEST(Vornickctl, BounceSaysSoWhenTheConfigurationGivesProcessZeroNothingToStart) {
    testsupport::ServiceProcess service;
    // As the messages expected below show, the value `true` counts as no command line for the
    // client and the service alike.
    service.writeConfig("[Process0]\nCommandLine=true\n");
    service.startAndWaitListening();
    // The copy lies in the directory of the service's VornickServices.cfg, which is where the
    // client looks for it.
    const std::string client = service.file("vornickctl");
    fs::copy_file(VORNICKCTL_BINARY, client);

    ClientRun run = runClient({"bounce"}, client);
    // The reply is still printed as it came; only the status and standard error say that nothing
    // was started.
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_EQ(run.out, "bouncing\n");
    EXPECT_EQ(run.err, "vornickctl: " + service.file("VornickServices.cfg") +
                           " gives process 0 no command line: the service started nothing\n");
    EXPECT_TRUE(service.waitForOutput("Process0 has no command line")) << service.output();

    // Rewritten while the service runs. Each run of the client reads the file anew, so its answer
    // changes without a restart.
    service.writeConfig("[Process0]\nCommandLine=sleep 3600\n");
    run = runClient({"bounce"}, client);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "bouncing\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
