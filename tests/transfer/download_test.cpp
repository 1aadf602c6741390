/*
 * Runs package downloads against a local HTTP server and checks both the file that is stored and
 * the status lines sent meanwhile. The fixture connects the status stream to one end of a socket
 * pair, and a reader thread at the other end splits the bytes into lines and stamps their arrival
 * times. A test sets up routes, fetches, then calls finish(), which closes the stream, joins the
 * reader and hands over the lines, so fetches have to come before it. Two tests need no transfer:
 * one sweeps leftover files, the other pins the default limits. The full-disk test also moves its
 * thread into a mount namespace of its own, which must be undone before the temporary directory is
 * left.
 */
#include "transfer/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/leftovers.h"
#include "platform/files.h"
#include "protocol/status_stream.h"
#include "support/files.h"
#include "support/http_server.h"

namespace {

using testsupport::HttpProxy;
using testsupport::HttpRoute;
using testsupport::HttpServer;

// A line as the client saw it, with the time its last byte arrived.
struct ReceivedLine {
    double seconds;
    std::string text;
};

// The i / 251 term shifts the letters by one every 251 bytes, so the text does not simply repeat.
// For i = 1 the letter is 'h' (7); for i = 251 it is (1757 + 1) % 26 = 16, a 'q', where the first
// term alone would give 'p'. A body with lost or swapped chunks is therefore unlikely to compare
// equal.
std::string patternBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return body;
}

// The reader thread and the tests take times from this one clock, so their values can be
// subtracted from each other. The clock does not jump when the system time is set.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// No separator is added between lines because a received line still carries its own line ending.
std::string describe(const std::vector<ReceivedLine>& lines) {
    std::string text;
    for (const ReceivedLine& line : lines) text += std::to_string(line.seconds) + " " + line.text;
    return text;
}

// Runs each test in a fresh working directory with a status stream whose
// peer records every line and its arrival time.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl's default proxy handling must not depend on the environment.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            // libcurl does not read an upper-case HTTP_PROXY, so that name need not be in the
            // list.
            unsetenv(name);
        }
        // The old directory is saved before the change so that TearDown() can go back to it.
        ASSERT_TRUE(currentDirectory(&previousDirectory_));
        ASSERT_TRUE(changeDirectory(dir_.path().c_str()).ok());
        // The status stream writes to sockets_[0] and the reader thread reads from sockets_[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
        initStatusStream(&stream_, sockets_[0]);
        statusSink = emitStatus;
        statusTarget = &stream_;
        // The thread starts last because it uses sockets_[1] at once. If an ASSERT above returns
        // early, no thread exists, and finish() copes with that through joinable().
        reader_ = std::thread([this] { readLines(); });
    }

    void TearDown() override {
        // A test may already have called finish(); a second call finds both sockets at -1 and the
        // thread joined, and does nothing more.
        finish();
        changeDirectory(previousDirectory_.c_str());
    }

    // Closes the stream's end and returns every line the peer received.
    std::vector<ReceivedLine> finish() {
        // The order matters. The status target is cleared before its socket goes away, and closing
        // the write end makes the reader's read() return 0, without which join() would wait
        // forever. The read end is closed only after the join, since the reader uses it until
        // then. From there on lines_ has no second user and is copied without the mutex.
        statusTarget = nullptr;
        if (sockets_[0] >= 0) close(sockets_[0]);
        sockets_[0] = -1;
        if (reader_.joinable()) reader_.join();
        if (sockets_[1] >= 0) close(sockets_[1]);
        sockets_[1] = -1;
        return lines_;
    }

    // Waits until the peer has received a line equal to `text` and returns
    // how many lines it had received by then (0 when none came in 10 s).
    size_t waitForLine(const std::string& text) {
        std::unique_lock<std::mutex> lock(linesMutex_);
        // Called with the mutex held, and once before the first sleep, so a line that arrived
        // earlier than the call is found too.
        auto seen = [&] {
            for (const ReceivedLine& line : lines_) {
                if (line.text == text) return true;
            }
            return false;
        };
        if (!linesArrived_.wait_for(lock, std::chrono::seconds(10), seen)) return 0;
        // This counts everything received so far, including lines that arrived together with the
        // match or after it. It marks the end of a transfer only if the awaited line is the last
        // one that transfer sends.
        return lines_.size();
    }

    // Ends the stream like finish(), so progress of a later fetch would not be recorded.
    std::string finishText() {
        std::string text;
        for (const ReceivedLine& line : finish()) text += line.text;
        return text;
    }

    // The order of the names is whatever the directory iteration gives, so tests compare the list
    // only when they expect at most one entry.
    std::vector<std::string> filesHere() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(entry.path().filename());
        return names;
    }

    // Fetches into the test's directory; the package then stands at package_.path.
    bool fetchWith(const DownloadLimits& limits, const std::string& url, const char* proxy) {
        // The same package_ is handed to each fetch, so its fields describe the latest one, and
        // tests with several fetches check them before the next call or after the last.
        return fetchPackage(limits, dir_.path().c_str(), url.c_str(), proxy, &package_);
    }
    bool fetch(const std::string& url, const char* proxy) {
        return fetchWith(DownloadLimits{}, url, proxy);
    }
    std::string fetchedBytes() const { return testsupport::readFile(package_.path); }

    testsupport::TempDir dir_;
    HttpServer server_;
    StatusStream stream_{};
    FetchedPackage package_;

private:
    // Body of reader_. A read may bring several lines or only part of one, so the incomplete tail
    // stays in pending. After "DOWNLOAD: 0.5" and then "00000\r\nERR", one line is stored with the
    // time of the second read, and "ERR" waits for more.
    void readLines() {
        std::string pending;
        char chunk[4096];
        ssize_t n;
        while ((n = read(sockets_[1], chunk, sizeof(chunk))) > 0) {
            double now = steadySeconds();
            pending.append(chunk, static_cast<size_t>(n));
            size_t end;
            // Taken only after read() has returned, so a reader blocked on a quiet socket does not
            // keep waitForLine() from looking at lines_.
            std::lock_guard<std::mutex> lock(linesMutex_);
            while ((end = pending.find("\r\n")) != std::string::npos) {
                // The "\r\n" stays in the text, which is why expected lines in the tests end with
                // it.
                lines_.push_back({now, pending.substr(0, end + 2)});
                pending.erase(0, end + 2);
            }
            linesArrived_.notify_all();
        }
        // Bytes left without a line ending at the end of the stream are stored as a line of their
        // own, so a truncated status line shows up in a comparison instead of vanishing.
        std::lock_guard<std::mutex> lock(linesMutex_);
        if (!pending.empty()) lines_.push_back({steadySeconds(), pending});
    }

    std::string previousDirectory_;
    // -1 stands for an end that is closed or was never opened.
    int sockets_[2] = {-1, -1};
    std::thread reader_;
    // Guards lines_ for as long as the reader thread runs.
    std::mutex linesMutex_;
    std::condition_variable linesArrived_;
    std::vector<ReceivedLine> lines_;
};

// Every line is a progress line, and every one but the first and the line
// for the whole package came about half a second or more after the one
// before (arrival times, so with room for scheduling).
void expectThrottledProgress(const std::vector<ReceivedLine>& lines, bool lastIsCompletion) {
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text.rfind("DOWNLOAD: ", 0), 0u)
            << "line " << i << ": " << lines[i].text;
        bool exempt = i == 0 || (lastIsCompletion && i + 1 == lines.size());
        if (!exempt) {
            EXPECT_GE(lines[i].seconds - lines[i - 1].seconds, 0.3)
                << "lines " << i - 1 << " and " << i << ":\n"
                << describe(lines);
        }
    }
}

double fractionOf(const ReceivedLine& line) {
    // Skips the ten characters of "DOWNLOAD: ", so the line must be at least that long. strtod
    // stops at the carriage return: "DOWNLOAD: 0.250000\r\n" gives 0.25.
    return std::strtod(line.text.c_str() + 10, nullptr);
}

// ---------------------------------------------------------------------------
// Local names

// Only names of the exact form the transfers make: the prefix and eight
// lower-case hexadecimal digits.
TEST(DownloadLeftovers, OnlyThePartialTransfersOwnFilesAreSwept) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file(".vornick-download-a1b2c3d4"), "partial");
    // Each name misses the swept form in one way: upper-case hexadecimal digits, a suffix that is
    // not hexadecimal, an upper-case prefix, nine digits instead of eight, and no leading dot.
    const std::vector<std::string> userNames = {
        ".vornick-download-a1B2c3D4", ".vornick-download-notes.txt", ".VORNICK-DOWNLOAD-a1b2c3d4",
        ".vornick-download-a1b2c3d4e", "vornick-download-x"};
    for (const std::string& name : userNames) testsupport::writeFile(dir.file(name), "the user's");
    testsupport::writeFile(dir.file("en.zip"), "a package of the same family");
    std::filesystem::create_directory(dir.file(".vornick-download-dir"));
    std::filesystem::create_symlink(dir.file("en.zip"), dir.file(".vornick-download-link"));

    EXPECT_TRUE(sweepDownloadLeftovers(dir.path().c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.file(".vornick-download-a1b2c3d4")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("en.zip")));
    for (const std::string& name : userNames) {
        EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file(".vornick-download-dir")));
    // is_symlink looks at the link itself and does not follow it, so this shows that the link
    // survived, not just its target.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".vornick-download-link")));
    // A directory that does not exist is reported as false, unlike the completed sweep above.
    EXPECT_FALSE(sweepDownloadLeftovers(dir.file("missing").c_str()));
}

// ---------------------------------------------------------------------------
// Progress during real transfers

TEST_F(DownloadTest, AnAnnouncedSizeGivesThrottledLinesEndingWithTheWholePackage) {
    // 64 chunks with a 30 ms delay take roughly 1.9 s, long enough for several lines half a second
    // apart before the completion line.
    std::string body = patternBody(64 * 4099);
    server_.route("/pkg/announced.bin", {.body = body, .chunkSize = 4099, .chunkDelayMs = 30});

    ASSERT_EQ(fetch(server_.url("/pkg/announced.bin").c_str(), nullptr), 1);
    EXPECT_EQ(package_.localName, "announced.bin");
    EXPECT_TRUE(fetchedBytes() == body) << "the stored file differs from the body";

    std::vector<ReceivedLine> lines = finish();
    ASSERT_GE(lines.size(), 3u) << describe(lines);
    EXPECT_EQ(lines.back().text, "DOWNLOAD: 1.000000\r\n");
    expectThrottledProgress(lines, true);
    // Never the same count twice in a row: with a known size the fraction grows.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GT(fractionOf(lines[i]), fractionOf(lines[i - 1])) << describe(lines);
    }
}

TEST_F(DownloadTest, AWithheldSizeGivesOnlyZeroFractions) {
    // 40 chunks at 30 ms take about 1.2 s, enough for at least two throttled lines. Without an
    // announced length no fraction can be worked out, so there is no 1.000000 line either, and the
    // spacing check below gets false.
    std::string body = patternBody(40 * 4001);
    server_.route("/pkg/withheld.bin",
                  {.body = body, .announceLength = false, .chunkSize = 4001, .chunkDelayMs = 30});

    ASSERT_EQ(fetch(server_.url("/pkg/withheld.bin").c_str(), nullptr), 1);
    EXPECT_TRUE(fetchedBytes() == body) << "the stored file differs from the body";

    std::vector<ReceivedLine> lines = finish();
    ASSERT_GE(lines.size(), 2u) << describe(lines);
    for (const ReceivedLine& line : lines) EXPECT_EQ(line.text, "DOWNLOAD: 0.000000\r\n");
    expectThrottledProgress(lines, false);
}

TEST_F(DownloadTest, ALaterDownloadStartsWithAZeroLineCarriedOverFromTheLastOne) {
    // After a line for a non-zero count, the next transfer's first progress
    // call (nothing received, no size yet) sends 0.000000 at once, even
    // though this server announces the size.
    server_.route("/pkg/first.bin", {.body = patternBody(10007)});
    // 12011 bytes in pieces of 4000 make four chunks, the last of 11 bytes. The delays stretch the
    // transfer over more than a second, so throttled lines can appear between the zero line and
    // the completion line.
    server_.route("/pkg/second.bin",
                  {.body = patternBody(12011), .chunkSize = 4000, .chunkDelayMs = 400});

    ASSERT_EQ(fetch(server_.url("/pkg/first.bin").c_str(), nullptr), 1);
    // The first transfer's lines are told from the second's by their place:
    // everything the peer holds once the completion line is in.
    size_t firstCount = waitForLine("DOWNLOAD: 1.000000\r\n");
    // Zero would mean the wait timed out. Stopping here also keeps first.back() below from being
    // called on an empty vector.
    ASSERT_GT(firstCount, 0u) << "the first transfer never reported completion";
    // Taken after the first transfer's last line and before the second request, so the difference
    // checked below is how long the zero line took.
    double between = steadySeconds();
    ASSERT_EQ(fetch(server_.url("/pkg/second.bin").c_str(), nullptr), 1);

    std::vector<ReceivedLine> lines = finish();
    std::vector<ReceivedLine> first(lines.begin(),
                                    lines.begin() + static_cast<std::ptrdiff_t>(firstCount));
    std::vector<ReceivedLine> second(lines.begin() + static_cast<std::ptrdiff_t>(firstCount),
                                     lines.end());
    EXPECT_EQ(first.back().text, "DOWNLOAD: 1.000000\r\n") << describe(lines);
    ASSERT_GE(second.size(), 2u) << describe(lines);
    EXPECT_EQ(second.front().text, "DOWNLOAD: 0.000000\r\n") << describe(lines);
    EXPECT_LT(second.front().seconds - between, 0.3) << "the zero line waited for the body";
    EXPECT_EQ(second.back().text, "DOWNLOAD: 1.000000\r\n") << describe(lines);
    // The half-second spacing runs on from the zero line.
    expectThrottledProgress(second, true);
}

// ---------------------------------------------------------------------------
// Transfer outcomes

std::string transferFailed(int code) {
    // The code is libcurl's numeric result: CURLE_WRITE_ERROR, which is 23, gives "ERROR 2.7
    // curl_easy_perform returned 23\r\n".
    return "ERROR 2.7 curl_easy_perform returned " + std::to_string(code) + "\r\n";
}

TEST_F(DownloadTest, ErrorStatusesFailAndRedirectsAreFollowedToHttpOnly) {
    const std::string target = patternBody(9001);
    server_.route("/pkg/target.bin", {.body = target});
    server_.route("/pkg/broken.bin", {.body = "<html>500</html>", .status = 500});
    server_.route(
        "/pkg/moved.bin",
        {.body = "moved", .status = 302, .extraHeaders = "Location: /pkg/target.bin\r\n"});
    server_.route("/pkg/loop.bin",
                  {.body = "", .status = 302, .extraHeaders = "Location: /pkg/loop.bin\r\n"});
    server_.route("/pkg/to-file.bin",
                  {.body = "", .status = 302, .extraHeaders = "Location: file:///etc/passwd\r\n"});
    server_.route("/pkg/to-ftp.bin",
                  {.body = "",
                   .status = 301,
                   .extraHeaders = "Location: ftp://127.0.0.1:" + std::to_string(server_.port()) +
                                   "/pkg/target.bin\r\n"});
    struct Case {
        std::string path;
        int result;
        std::string line;  // the last line sent
    };
    // The one successful case has to stay last. The directory is expected to be empty after each
    // failure, package_ is examined after the loop, and the scan for last lines below recognises a
    // success only at the very end.
    const Case cases[] = {
        {"/pkg/missing.zip", 0, transferFailed(CURLE_HTTP_RETURNED_ERROR)},
        {"/pkg/broken.bin", 0, transferFailed(CURLE_HTTP_RETURNED_ERROR)},
        {"/pkg/loop.bin", 0, transferFailed(CURLE_TOO_MANY_REDIRECTS)},
        {"/pkg/to-file.bin", 0, transferFailed(CURLE_UNSUPPORTED_PROTOCOL)},
        {"/pkg/to-ftp.bin", 0, transferFailed(CURLE_UNSUPPORTED_PROTOCOL)},
        // The local name still comes from the url that was asked for.
        {"/pkg/moved.bin", 1, "DOWNLOAD: 1.000000\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fetch(server_.url(c.path).c_str(), nullptr), c.result) << c.path;
        if (c.result == 0) {
            // The streamed message is evaluated only when the check fails, that is when the list
            // has an entry, so front() is not called on an empty vector.
            EXPECT_TRUE(filesHere().empty()) << c.path << " left " << filesHere().front();
        }
    }
    EXPECT_EQ(filesHere().size(), 1u);
    EXPECT_EQ(package_.localName, "moved.bin");
    EXPECT_TRUE(fetchedBytes() == target) << "the redirect's target was not stored";
    // Ten redirects are followed before the loop is given up.
    size_t loops = 0;
    for (const std::string& line : server_.requestLines())
        loops += line == "GET /pkg/loop.bin HTTP/1.1";
    // One original request plus the ten redirects that are followed.
    EXPECT_EQ(loops, 11u);

    std::vector<ReceivedLine> lines = finish();
    std::vector<std::string> last;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A failed transfer ends with an ERROR line, while the final success has none and is
        // caught by being the last line of all. Progress lines in between are dropped.
        bool endOfTransfer = lines[i].text.rfind("ERROR", 0) == 0 || i + 1 == lines.size();
        if (endOfTransfer) last.push_back(lines[i].text);
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.line);
    EXPECT_EQ(last, expected) << describe(lines);
}

TEST_F(DownloadTest, AFailedTransferLeavesNothingAndAFileOfTheSameNameUntouched) {
    std::string body = patternBody(50000);
    // The connection ends after 20000 of the 50000 announced bytes, which libcurl reports as a
    // partial file.
    server_.route("/pkg/cut.bin", {.body = body, .chunkSize = 5000, .cutAfter = 20000});
    // It has the same local name as the package, so a transfer that wrote straight to its final
    // name would destroy this content.
    testsupport::writeFile(dir_.file("cut.bin"), "an older package");
    DownloadLimits limits;
    // Keeps the pause before a retry short so the test does not sit out the default.
    limits.firstRetryPauseMs = 10;

    EXPECT_EQ(fetchWith(limits, server_.url("/pkg/cut.bin").c_str(), nullptr), 0);
    EXPECT_EQ(filesHere(), std::vector<std::string>{"cut.bin"});
    EXPECT_EQ(testsupport::readFile(dir_.file("cut.bin")), "an older package");

    std::string text = finishText();
    std::string expected = transferFailed(CURLE_PARTIAL_FILE);
    // Guards the unsigned subtraction below, which would wrap around if the text were shorter than
    // the expected ending.
    ASSERT_GE(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    EXPECT_EQ(text.find("DOWNLOAD: 1.000000"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Servers that stop answering

TEST(DownloadLimitsTest,
     TheShippedLimitsAreThirtySecondsToConnectAndOneKibibytePerSecondOverAMinute) {
    const DownloadLimits shipped;
    EXPECT_EQ(shipped.connectTimeoutMs, 30000);
    EXPECT_EQ(shipped.lowSpeedBytesPerSecond, 1024);
    EXPECT_EQ(shipped.lowSpeedSeconds, 60);
    EXPECT_EQ(shipped.maxRedirects, 10);
}

TEST_F(DownloadTest, AServerThatStopsSendingOrNeverConnectsEndsTheTransfer) {
    testsupport::UnansweredPort unanswered;
    ASSERT_NE(unanswered.port(), 0) << "the black-hole port could not be set up";
    server_.route("/pkg/silent.bin", {.body = patternBody(1000), .silent = true});
    server_.route("/pkg/stalled.bin",
                  {.body = patternBody(100000), .chunkSize = 1000, .stallAfter = 3000});
    DownloadLimits limits;
    // The connect limit ends the attempt on the unanswered port, and the low-speed limit ends the
    // silent and the stalled transfers. libcurl reports both kinds as CURLE_OPERATION_TIMEDOUT, so
    // the expected text is the same line three times.
    limits.connectTimeoutMs = 500;
    limits.lowSpeedSeconds = 1;
    const std::string urls[] = {
        server_.url("/pkg/silent.bin"),
        server_.url("/pkg/stalled.bin"),
        "http://127.0.0.1:" + std::to_string(unanswered.port()) + "/pkg/unanswered.bin",
    };
    for (const std::string& url : urls) {
        EXPECT_EQ(fetchWith(limits, url.c_str(), nullptr), 0) << url;
        EXPECT_TRUE(filesHere().empty()) << url << " left " << filesHere().front();
    }
    std::string expected;
    for (size_t i = 0; i < std::size(urls); ++i)
        expected += transferFailed(CURLE_OPERATION_TIMEDOUT);
    std::string errors;
    for (const ReceivedLine& line : finish()) {
        // Progress lines may also have been sent, and their number depends on timing, so only the
        // errors are compared.
        if (line.text.rfind("ERROR", 0) == 0) errors += line.text;
    }
    EXPECT_EQ(errors, expected);
}

TEST_F(DownloadTest, ASlowServerIsCutOffOnlyUnderAKibibyteASecond) {
    // Under a rule that cuts off less than 1 KiB a second for one second:
    // about 2.5 KiB a second for two seconds passes, 500 bytes a second does not.
    struct Case {
        std::string path;
        size_t chunk;
        bool fetched;
    };
    // 512 bytes every 200 ms is 2560 bytes a second and 100 bytes is 500, on either side of the
    // default limit of 1024. Ten chunks last about two seconds, longer than the one-second window,
    // so the rule has time to act.
    const Case cases[] = {{"/pkg/slow.bin", 512, true}, {"/pkg/trickle.bin", 100, false}};
    DownloadLimits limits;
    limits.lowSpeedSeconds = 1;
    for (const Case& c : cases) {
        const std::string body = patternBody(c.chunk * 10);
        server_.route(c.path, {.body = body, .chunkSize = c.chunk, .chunkDelayMs = 200});
        EXPECT_EQ(fetchWith(limits, server_.url(c.path), nullptr), c.fetched) << c.path;
        if (c.fetched) {
            EXPECT_EQ(fetchedBytes(), body);
        }
    }
    std::string text = finishText();
    // Comparing from the first ERROR to the end of the text shows that there was exactly one error
    // and that nothing followed it. This needs the failing case to be the last.
    EXPECT_EQ(text.substr(text.find("ERROR")), transferFailed(CURLE_OPERATION_TIMEDOUT)) << text;
}

TEST_F(DownloadTest, AProxyCarriesTheRequest) {
    HttpProxy proxy;
    std::string body = patternBody(30011);
    server_.route("/pkg/proxied.bin", {.body = body});
    std::string url = server_.url("/pkg/proxied.bin");

    ASSERT_EQ(fetch(url.c_str(), proxy.address().c_str()), 1);
    EXPECT_TRUE(fetchedBytes() == body) << "the stored file differs from the body";
    // A client asks a proxy for the absolute url, while the server gets only the path. One entry
    // in each list means the request went through the proxy and was not also sent directly.
    EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"GET " + url + " HTTP/1.1"});
    EXPECT_EQ(server_.requestLines(), std::vector<std::string>{"GET /pkg/proxied.bin HTTP/1.1"});
}

TEST_F(DownloadTest, AnEmptyProxyIsPassedOnAndTurnsOffTheEnvironmentsProxy) {
    HttpProxy proxy;
    // SetUp() has removed no_proxy, so no exclusion can keep libcurl from using this proxy for the
    // local server.
    setenv("http_proxy", proxy.address().c_str(), 1);
    server_.route("/pkg/direct.bin", {.body = "direct"});
    server_.route("/pkg/default.bin", {.body = "default"});

    // An empty value reaches libcurl as given, and libcurl then connects directly.
    ASSERT_EQ(fetch(server_.url("/pkg/direct.bin").c_str(), ""), 1);
    EXPECT_EQ(fetchedBytes(), "direct");
    EXPECT_TRUE(proxy.requestLines().empty()) << proxy.requestLines().front();
    // Without a proxy parameter libcurl's default handling applies.
    ASSERT_EQ(fetch(server_.url("/pkg/default.bin").c_str(), nullptr), 1);
    // The environment belongs to the whole process. If an ASSERT above returned early, the next
    // test's SetUp() removes the variable.
    unsetenv("http_proxy");
    EXPECT_EQ(proxy.requestLines(),
              std::vector<std::string>{"GET " + server_.url("/pkg/default.bin") + " HTTP/1.1"});
    EXPECT_EQ(fetchedBytes(), "default");
}

TEST_F(DownloadTest, SchemesOtherThanHttpAndHttpsFailAsUnsupportedWithoutBeingRead) {
    std::string port = std::to_string(server_.port());
    // 1 is the value of CURLE_UNSUPPORTED_PROTOCOL, the same result the refused redirects give.
    const char* unsupported = "ERROR 2.7 curl_easy_perform returned 1\r\n";
    struct Case {
        std::string url;
        std::string localName;
    };
    const Case cases[] = {
        {"file:///etc/passwd", "passwd"},
        {"ftp://127.0.0.1:" + port + "/pkg/f.bin", "f.bin"},
        {"dict://127.0.0.1:" + port + "/d.bin", "d.bin"},
        {"gopher://127.0.0.1:" + port + "/g.bin", "g.bin"},
        {"FILE:///etc/hostname", "hostname"},
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_EQ(fetch(c.url.c_str(), nullptr), 0) << c.url;
        // The local name is taken from the url and is filled in even though the transfer fails.
        EXPECT_EQ(package_.localName, c.localName);
        expected += unsupported;
    }
    // The ftp, dict and gopher urls point at the test server's own port, so a request that reached
    // it could be recorded here.
    EXPECT_TRUE(server_.requestLines().empty());
    EXPECT_TRUE(filesHere().empty()) << filesHere().front();
    EXPECT_EQ(finishText(), expected);
}

TEST_F(DownloadTest, HttpsIsAttemptedRatherThanRefused) {
    // The plain server ends the handshake: a TLS failure, not "unsupported protocol".
    std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/pkg/tls.bin";
    EXPECT_EQ(fetch(url.c_str(), nullptr), 0);
    std::vector<ReceivedLine> lines = finish();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "ERROR 2.7 curl_easy_perform returned " +
                                     std::to_string(CURLE_SSL_CONNECT_ERROR) + "\r\n");
}

// ---------------------------------------------------------------------------
// A full disk

// A tmpfs of 64 KiB, filled to the last byte, mounted in a mount namespace of
// the calling thread's own and made its working directory. The thread goes
// back to the namespace and the directory it had when this goes.
class FullDisk {
public:
    // A failed step is recorded in problem_ instead of being thrown, so the caller must check
    // problem() before relying on the disk.
    explicit FullDisk(const std::string& path) : path_(path) {
        std::filesystem::create_directory(path);
        // Opened before unshare(), because afterwards this path refers to the new namespace and
        // there would be no way back. Mount namespaces belong to threads, hence thread-self.
        // Unsharing one also gives the thread a working directory of its own, so the directory
        // changes here do not move the server's or the reader's thread.
        original_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || unshare(CLONE_NEWNS) != 0) {
            problem_ = std::string("no mount namespace of its own: ") + strerror(errno);
            return;
        }
        // Making all mounts private first keeps the tmpfs from propagating back to the original
        // namespace, where mounts are often shared.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") != 0) {
            problem_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
            return;
        }
        mounted_ = true;
        FILE* filler = fopen((path + "/filler").c_str(), "wb");
        std::string block(4096, 'f');
        // Flushing after each block makes the full disk show at once instead of at fclose().
        // Sixteen blocks of 4096 bytes make up the 64 KiB, and the loop stops at the first write
        // or flush that fails.
        while (filler != nullptr && fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               fflush(filler) == 0) {}
        if (filler != nullptr) fclose(filler);
        // Must follow the mount: a thread that entered the directory earlier would stay in the one
        // underneath the tmpfs.
        changeDirectory(path.c_str());
    }
    ~FullDisk() {
        // The thread leaves the tmpfs first, then unmounts it and returns to the old namespace.
        // Joining a mount namespace resets the working directory to its root, so the directory has
        // to be set a second time at the end.
        std::string parent = std::filesystem::path(path_).parent_path();
        changeDirectory(parent.c_str());
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        if (original_ >= 0) {
            if (setns(original_, CLONE_NEWNS) != 0) ADD_FAILURE() << "mount namespace not restored";
            close(original_);
        }
        changeDirectory(parent.c_str());
    }
    // Empty when the disk is in place; else why not.
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::string problem_;
    // Descriptor of the namespace to return to, owned by this object; -1 if it could not be
    // opened.
    int original_ = -1;
    bool mounted_ = false;
};

TEST_F(DownloadTest, AFullDiskIsAWriteErrorWhateverThePackagesSizeAndLeavesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    server_.route("/pkg/small.bin",
                  {.body = patternBody(1000)});  // stays in the C library's buffer
    // Far more than a stdio buffer holds, so writes reach the full disk while the transfer is
    // still running. The small body can fail only when its buffer is flushed.
    server_.route("/pkg/large.bin", {.body = patternBody(200000)});
    {
        // The inner scope ends the mount and restores the namespace before finish() and TearDown()
        // run.
        FullDisk disk(dir_.file("full"));
        if (!disk.problem().empty()) GTEST_SKIP() << disk.problem();
        for (const char* path : {"/pkg/small.bin", "/pkg/large.bin"}) {
            EXPECT_FALSE(fetchPackage(DownloadLimits{}, dir_.file("full").c_str(),
                                      server_.url(path).c_str(), nullptr, &package_))
                << path;
            std::vector<std::string> names;
            // The constructor made the tmpfs the working directory, so "." lists the full disk,
            // and a partial file left behind would appear next to the filler.
            for (const auto& entry : std::filesystem::directory_iterator("."))
                names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"filler"}) << path;
        }
    }
    std::string errors;
    for (const ReceivedLine& line : finish()) {
        if (line.text.rfind("ERROR", 0) == 0) errors += line.text;
    }
    EXPECT_EQ(errors, transferFailed(CURLE_WRITE_ERROR) + transferFailed(CURLE_WRITE_ERROR));
}

// ---------------------------------------------------------------------------
// Names that are not opened

TEST_F(DownloadTest, RefusedNamesAreReportedAndNothingIsFetched) {
    struct Case {
        std::string path;  // after the server's address; empty: the url is ""
        std::string line;
    };
    // Names are checked after percent-decoding: %2E%2E%2Fx becomes ../x, %5C a backslash and %3A a
    // colon. A trailing slash keeps the directory part as dir/. The empty url and %00 both print
    // an empty name, which leaves two spaces in a row in the message.
    const Case cases[] = {
        {"/pkg/dir/", "ERROR 1.0: Couldn't open dir/ for writing\r\n"},
        {"", "ERROR 1.0: Couldn't open  for writing\r\n"},
        {"/pkg/%2E%2E%2Fx", "ERROR 1.0: Couldn't open ../x for writing\r\n"},
        {"/pkg/a%5Cb", "ERROR 1.0: Couldn't open a\\b for writing\r\n"},
        {"/pkg/c%3Ad", "ERROR 1.0: Couldn't open c:d for writing\r\n"},
        {"/pkg/..", "ERROR 1.0: Couldn't open .. for writing\r\n"},
        {"/pkg/%00", "ERROR 1.0: Couldn't open  for writing\r\n"},
    };
    std::string expected;
    for (const Case& c : cases) {
        // server_.url() would put the server's address in front, so the empty url has to bypass
        // it.
        std::string url = c.path.empty() ? "" : server_.url(c.path);
        EXPECT_EQ(fetch(url.c_str(), nullptr), 0) << url;
        // Zero tries shows that the name was refused before a transfer was attempted, and the
        // empty request list below confirms it from the server's side.
        EXPECT_EQ(package_.tries, 0) << url;
        expected += c.line;
    }
    EXPECT_EQ(finishText(), expected);
    EXPECT_TRUE(server_.requestLines().empty()) << server_.requestLines().front();
    EXPECT_TRUE(filesHere().empty()) << filesHere().front();
}

}  // namespace
