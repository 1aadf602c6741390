// What vornickctl shows while it waits: the bar's clock between reply lines,
// the note after a stretch without any, the line after Ctrl-C, and what it
// adds to a failed transfer from the request it sent.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/progress.h"
#include "client/transfer_hint.h"

namespace {

DownloadView terminalView(int columns) {
    DownloadView view;
    view.terminal = true;
    view.columns = columns;
    return view;
}

ProgressTiming timingOf(const std::vector<ProgressSample>& lines) {
    ProgressTiming timing;
    for (const ProgressSample& line : lines) recordProgress(&timing, line.fraction, line.time);
    return timing;
}

TEST(VornickctlWaiting, TheStatsSayHowLongNothingHasComeAfterFiveQuietSeconds) {
    const std::vector<ProgressSample> rated = {{10.0, 0.1}, {12.0, 0.3}};  // 10% a second
    const std::vector<ProgressSample> unsized = {{1.0, 0.0}, {1.5, 0.0}};
    struct Case {
        const char* what;
        std::vector<ProgressSample> lines;
        double now;
        double lastLine;
        const char* stats;
    };
    const Case cases[] = {
        {"no line yet, the clock runs", {}, 3.5, 0.0, "0:03 elapsed"},
        {"no line for five seconds", {}, 5.0, 0.0, "nothing for 0:05"},
        {"the time left counts down while the line is recent", rated, 14.0, 12.0,
         "10.0%/s  0:05 left"},
        {"a stall after lines", rated, 19.5, 12.0, "nothing for 0:07"},
        {"a long stall", rated, 3700.0, 12.0, "nothing for 1:01:28"},
        {"no size: the time since the last line, quiet or not", unsized, 8.6, 1.5,
         "size unknown, data 0:07 ago"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(waitingStats(timingOf(c.lines), c.now, c.lastLine), c.stats) << c.what;
    }
}

TEST(VornickctlWaiting, TheClockRedrawsTheBarOnlyWhenItChangesAndOnlyOnATerminal) {
    DownloadView view = terminalView(60);
    ViewOutput output;
    showClock(&view, 0.3, &output);
    showClock(&view, 0.6, &output);  // the same second: nothing new to draw
    EXPECT_EQ(output.out, "\rdownload   0% [-----------] 0:00 elapsed                   ");
    showReplyLine(&view, classifyReplyLine("DOWNLOAD: 0.500000"), 2.0, &output);
    output = ViewOutput{};
    showClock(&view, 3.2, &output);
    showClock(&view, 7.1, &output);
    EXPECT_EQ(output.out,
              "\rdownload  50% [#####------] 0:03 elapsed                   "
              "\rdownload  50% [#####------] nothing for 0:05               ");
    EXPECT_EQ(output.err, "");

    // Once the final line is shown, the clock stops.
    showReplyLine(&view, classifyReplyLine("COMPLETE"), 8.0, &output);
    output = ViewOutput{};
    showClock(&view, 20.0, &output);
    EXPECT_EQ(output.out, "");

    // Plain lines, quiet and raw: no clock.
    DownloadView plain;
    DownloadView quiet = terminalView(60);
    quiet.mode = OutputMode::Quiet;
    DownloadView raw = terminalView(60);
    raw.mode = OutputMode::Raw;
    for (DownloadView* other : {&plain, &quiet, &raw}) {
        ViewOutput none;
        showClock(other, 9.0, &none);
        EXPECT_EQ(none.out, "");
    }
}

TEST(VornickctlWaiting, AnInterruptEndsTheBarAndSaysInOneLineThatTheServiceGoesOn) {
    DownloadView view = terminalView(60);
    view.outcomeLog = "the journal";
    ViewOutput output;
    showReplyLine(&view, classifyReplyLine("DOWNLOAD: 0.250000"), 1.0, &output);
    output = ViewOutput{};
    showInterrupted(&view, &output);
    EXPECT_EQ(output.out, "\n");
    EXPECT_EQ(output.err,
              "vornickctl: interrupted; the service goes on with the download and the "
              "installation, and its outcome shows in the journal\n");

    DownloadView plain;
    ViewOutput early;
    showInterrupted(&plain, &early);
    EXPECT_EQ(early.out, "") << "no bar, no line end";
}

TEST(VornickctlWaiting, HostAndPortComeFromTheUrlWithoutCredentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8000/en.zip", "127.0.0.1:8000"},
        {"https://models.example/en.zip", "models.example:443"},
        {"HTTP://models.example", "models.example:80"},
        {"http://alice:TopSecret1@host/en.zip", "host:80"},
        {"http://[::1]:8080/x", "[::1]:8080"},
        {"https://[::1]/x", "[::1]:443"},
        {"proxy.lan:3128", "proxy.lan:3128"},
        {"http://:80/x", ""},
        {"http:///x", ""},
        {"ftp://host/x", "host"},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(hostAndPort(address, "http"), expected) << address;
    }
}

const char kJournal[] = "the service's journal (journalctl -u vornick-controller)";
const char kEventLog[] = "the service's event log";

TEST(VornickctlWaiting, ATransferHintNamesTheServerOrTheProxyItConcerns) {
    const std::string url = "http://alice:pw@models.example:8000/en.zip";
    const std::optional<std::string> proxy = "http://bob:Secret@proxy.lan:3128";
    const std::optional<std::string> none;
    struct Case {
        int code;
        std::optional<std::string> proxy;
        const char* log;
        std::string hint;
    };
    const Case cases[] = {
        {7, none, kJournal,
         "nothing accepts connections at the package server models.example:8000"},
        {7, proxy, kJournal, "nothing accepts connections at the proxy proxy.lan:3128"},
        {6, none, kJournal,
         "the service cannot resolve the name of the package server models.example:8000"},
        {5, proxy, kJournal, "the service cannot resolve the name of the proxy proxy.lan:3128"},
        // The line holds no status: the hint names none, and says where the
        // service's own line names it.
        {22, none, kJournal,
         "the package server models.example:8000 answered with an HTTP error status (400 or "
         "more); the service's journal (journalctl -u vornick-controller) shows which"},
        {22, proxy, kJournal,
         "the package server models.example:8000 or the proxy proxy.lan:3128 answered with an "
         "HTTP error status (400 or more); the service's journal (journalctl -u "
         "vornick-controller) shows which status and which of the two sent it"},
        {22, none, kEventLog,
         "the package server models.example:8000 answered with an HTTP error status (400 or "
         "more); the service's event log shows which"},
        {22, proxy, kEventLog,
         "the package server models.example:8000 or the proxy proxy.lan:3128 answered with an "
         "HTTP error status (400 or more); the service's event log shows which status and which "
         "of the two sent it"},
        {0, none, kJournal, ""},
        {99, none, kJournal, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transferHint(c.code, url, c.proxy, c.log), c.hint)
            << c.code << (c.proxy ? " with a proxy" : "") << ", " << c.log;
    }
    EXPECT_NE(transferHint(1, url, none, kJournal).find("https to http"), std::string::npos);
    for (int code : {1, 3, 5, 6, 7, 18, 22, 23, 28, 35, 42, 47, 52, 56, 60}) {
        for (const char* log : {kJournal, kEventLog}) {
            std::string hint = transferHint(code, url, proxy, log);
            EXPECT_FALSE(hint.empty()) << code;
            EXPECT_EQ(hint.find("Secret"), std::string::npos) << code << ": " << hint;
            EXPECT_EQ(hint.find("pw"), std::string::npos) << code << ": " << hint;
            for (const char* status : {"401", "403", "404", "407", "410", "500"}) {
                EXPECT_EQ(hint.find(status), std::string::npos) << code << ": " << hint;
            }
            if (log == kEventLog) {
                EXPECT_EQ(hint.find("journal"), std::string::npos) << hint;
            }
        }
    }
}

}  // namespace
