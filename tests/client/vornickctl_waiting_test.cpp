// What vornickctl shows while it waits: the bar's clock between reply lines,
// the note after a stretch without any, the line after Ctrl-C, and what it
// adds to a failed transfer from the request it sent.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/progress.h"
#include "client/transfer_hint.h"

namespace {

DownloadView terminalView(int columns) {
    DownloadView view;
    view.terminal = true;
    view.columns = columns;
    return view;
}

TEST(VornickctlWaiting, TheStatsSayHowLongNothingHasComeAfterFiveQuietSeconds) {
    ProgressTiming rated;  // request at 0, first line at 10 with 10%
    rated.haveFirst = true;
    rated.firstTime = 10.0;
    rated.firstFraction = 0.1;
    struct Case {
        const char* what;
        ProgressTiming timing;
        double fraction;
        double now;
        double lastLine;
        const char* stats;
    };
    const Case cases[] = {
        {"no line yet, the clock runs", {}, 0.0, 3.5, 0.0, "0:03 elapsed"},
        {"no line for five seconds", {}, 0.0, 5.0, 0.0, "nothing for 0:05"},
        {"a rate that decays while the line is recent", rated, 0.3, 14.0, 12.0,
         "5.0%/s  0:14 left"},
        {"a stall after lines", rated, 0.3, 19.5, 12.0, "nothing for 0:07"},
        {"a long stall", rated, 0.3, 3700.0, 12.0, "nothing for 1:01:28"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(waitingStats(c.timing, c.fraction, c.now, c.lastLine), c.stats) << c.what;
    }
}

TEST(VornickctlWaiting, TheClockRedrawsTheBarOnlyWhenItChangesAndOnlyOnATerminal) {
    DownloadView view = terminalView(60);
    ViewOutput output;
    showClock(&view, 0.3, &output);
    showClock(&view, 0.6, &output);  // the same second: nothing new to draw
    EXPECT_EQ(output.out, "\rdownload   0% [-------------------] 0:00 elapsed           ");
    showReplyLine(&view, classifyReplyLine("DOWNLOAD: 0.500000"), 2.0, &output);
    output = ViewOutput{};
    showClock(&view, 3.2, &output);
    showClock(&view, 7.1, &output);
    EXPECT_EQ(output.out,
              "\rdownload  50% [#########----------] 0:03 elapsed           "
              "\rdownload  50% [#########----------] nothing for 0:05       ");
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
    ViewOutput output;
    showReplyLine(&view, classifyReplyLine("DOWNLOAD: 0.250000"), 1.0, &output);
    output = ViewOutput{};
    showInterrupted(&view, "the journal", &output);
    EXPECT_EQ(output.out, "\n");
    EXPECT_EQ(output.err,
              "vornickctl: interrupted; the service goes on with the download and the "
              "installation, and its outcome shows in the journal\n");

    DownloadView plain;
    ViewOutput early;
    showInterrupted(&plain, "the journal", &early);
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

TEST(VornickctlWaiting, ATransferHintNamesTheServerOrTheProxyItConcerns) {
    const std::string url = "http://alice:pw@models.example:8000/en.zip";
    const std::optional<std::string> proxy = "http://bob:Secret@proxy.lan:3128";
    const std::optional<std::string> none;
    EXPECT_EQ(transferHint(7, url, none),
              "nothing accepts connections at the package server models.example:8000");
    EXPECT_EQ(transferHint(7, url, proxy),
              "nothing accepts connections at the proxy proxy.lan:3128");
    EXPECT_EQ(transferHint(6, url, none),
              "the service cannot resolve the name of the package server models.example:8000");
    EXPECT_EQ(transferHint(5, url, proxy),
              "the service cannot resolve the name of the proxy proxy.lan:3128");
    const std::string http = transferHint(22, url, proxy);
    EXPECT_NE(http.find("407"), std::string::npos) << http;
    EXPECT_NE(http.find("journal"), std::string::npos) << http;
    EXPECT_EQ(transferHint(22, url, none).find("407"), std::string::npos)
        << "no proxy, no proxy status";
    EXPECT_NE(transferHint(1, url, none).find("https to http"), std::string::npos);
    EXPECT_EQ(transferHint(0, url, none), "");
    EXPECT_EQ(transferHint(99, url, none), "");
    for (int code : {1, 3, 5, 6, 7, 18, 22, 23, 28, 35, 42, 47, 52, 56, 60}) {
        std::string hint = transferHint(code, url, proxy);
        EXPECT_FALSE(hint.empty()) << code;
        EXPECT_EQ(hint.find("Secret"), std::string::npos) << code << ": " << hint;
        EXPECT_EQ(hint.find("pw"), std::string::npos) << code << ": " << hint;
    }
}

}  // namespace
