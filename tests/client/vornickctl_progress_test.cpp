// How vornickctl shows a download: the bar with its rate and time left,
// a package of unknown size, plain lines, quiet and raw, and the
// explanation of a failed transfer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/progress.h"
#include "support/frame_text.h"

namespace {

// '\r' counts here, so a bar's redraw that slipped into plain output would be caught.
bool holdsControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\n') return true;
        if (c == 0x7f) return true;
    }
    return false;
}

// One reply line (without CR LF) and the second at which it arrived; the
// request went out at second 0.
struct Arrival {
    // The line's text as classifyReplyLine takes it. The time may be left out where a test does
    // not look at the clock.
    std::string line;
    double at = 0.0;
};

// Shows `lines` and returns everything written.
ViewOutput show(DownloadView view, const std::vector<Arrival>& lines, bool closesEarly = false) {
    // `view` is a copy, so whatever showReplyLine records in it ends with this call, and one view
    // can serve several runs that each start afresh. Time comes in as a number from the arrivals,
    // so no test waits or depends on a real clock.
    ViewOutput output;
    for (const Arrival& arrival : lines)
        showReplyLine(&view, classifyReplyLine(arrival.line), arrival.at, &output);
    if (closesEarly) showIncompleteReply(&view, &output);
    return output;
}

DownloadView terminalView(int columns) {
    DownloadView view;
    view.terminal = true;
    view.columns = columns;
    return view;
}

// The timing after progress lines that said `lines` (second, fraction); the
// request went out at second 0.
ProgressTiming timingOf(const std::vector<ProgressSample>& lines) {
    ProgressTiming timing;
    for (const ProgressSample& line : lines) recordProgress(&timing, line.fraction, line.time);
    return timing;
}

// Knows code 18 alone. The null for other codes means that no text is to be had, and the view then
// leaves out its "the transfer failed" line.
const char* partialFileText(int code) {
    return code == 18 ? "Transferred a partial file" : nullptr;
}

TEST(VornickctlProgress, TheBarShowsThePercentageAndFillsItsShare) {
    EXPECT_EQ(renderProgressBar(0.0, "", 40), "download   0% [-----------------------]");
    EXPECT_EQ(renderProgressBar(0.5, "", 40), "download  50% [###########------------]");
    EXPECT_EQ(renderProgressBar(1.0, "", 40), "download 100% [#######################]");
    // 99.99% is not yet all of it.
    EXPECT_EQ(renderProgressBar(0.9999, "", 40), "download  99% [######################-]");
    // The stats stand after the bar in a field of their own width.
    EXPECT_EQ(renderProgressBar(0.5, "3.1%/s  0:18 left", 60),
              "download  50% [#####------] 3.1%/s  0:18 left              ");
    // Too narrow for both: the stats stay, the bar goes.
    EXPECT_EQ(renderProgressBar(0.5, "3.1%/s  0:18 left", 48),
              "download  50% 3.1%/s  0:18 left              ");
    // No size: no percentage, and an empty bar.
    EXPECT_EQ(renderProgressBar(-1.0, "", 40), "download   ?% [-----------------------]");
    EXPECT_EQ(renderPlainProgress(-1.0), "download   ?%");
}

TEST(VornickctlProgress, EveryFrameOnOneWidthIsAsLongAndStaysShortOfTheLastColumn) {
    const char* stats[] = {"0:00 elapsed", "999.9%/s  99:59:59 left", "done in 1:02:03", "--:--",
                           "size unknown, data 99:59:59 ago"};
    for (int columns : {1, 10, 20, 21, 22, 36, 37, 38, 40, 44, 45, 60, 80, 200}) {
        size_t length = renderProgressBar(0.37, stats[0], columns).size();
        for (const char* text : stats) {
            std::string bar = renderProgressBar(0.37, text, columns);
            EXPECT_LT(static_cast<int>(bar.size()), std::max(columns, 14))
                << "columns " << columns << ": " << bar;
            EXPECT_EQ(bar.size(), length) << "columns " << columns << ": [" << bar << "]";
            EXPECT_EQ(bar.rfind("download  37%", 0), 0u) << bar;
            EXPECT_FALSE(holdsControlCharacter(bar)) << bar;
        }
        std::string plain = renderProgressBar(0.37, "", columns);
        EXPECT_LT(static_cast<int>(plain.size()), std::max(columns, 14)) << plain;
    }
    EXPECT_EQ(renderProgressBar(0.37, "", 10), "download  37%");
    EXPECT_EQ(renderProgressBar(0.37, "0:00 elapsed", 10), "download  37%");
    EXPECT_LE(renderProgressBar(0.37, "", 500).size(), 70u);
}

TEST(VornickctlProgress, DurationsReadAsMinutesOrHours) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are cut, not rounded, so 59.9 reads 0:59. The last time shown is 359999 s, one
    // second short of 100 hours; from there on, and for negative or non-finite values, dashes take
    // its place.
    const Case cases[] = {
        {0.0, "0:00"},       {59.9, "0:59"},         {60.0, "1:00"},      {3599.0, "59:59"},
        {3600.0, "1:00:00"}, {359999.0, "99:59:59"}, {360000.0, "--:--"}, {-1.0, "--:--"},
        {NAN, "--:--"},      {INFINITY, "--:--"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(VornickctlProgress, TheRateAndTimeLeftComeFromTheLinesOfTheLastSeconds) {
    // 1%/s for ten seconds, then 5%/s: five seconds later the window holds
    // only the faster lines.
    std::vector<ProgressSample> speedUp;
    for (int second = 0; second <= 10; ++second) speedUp.push_back({1.0 * second, second / 100.0});
    for (int second = 11; second <= 16; ++second)
        speedUp.push_back({1.0 * second, 0.10 + 0.05 * (second - 10)});
    struct Case {
        const char* what;
        std::vector<ProgressSample> lines;
        double now;
        bool complete;
        const char* stats;
    };
    const Case cases[] = {
        {"no line yet", {}, 3.5, false, "0:03 elapsed"},
        {"one line: no rate yet", {{10.0, 0.1}}, 10.0, false, "0:10 elapsed"},
        {"10% per second", {{10.0, 0.1}, {12.0, 0.3}}, 12.0, false, "10.0%/s  0:07 left"},
        {"between lines the time left counts down, the rate stays",
         {{10.0, 0.1}, {12.0, 0.3}},
         14.5,
         false,
         "10.0%/s  0:05 left"},
        {"half a second left is one",
         {{10.0, 0.1}, {19.0, 0.95}},
         19.0,
         false,
         "9.4%/s  0:01 left"},
        {"late, but not whole: still a second",
         {{10.0, 0.1}, {12.0, 0.3}},
         30.0,
         false,
         "10.0%/s  0:01 left"},
        {"the whole package has come",
         {{10.0, 0.1}, {12.0, 1.0}},
         12.0,
         false,
         "45.0%/s  0:00 left"},
        {"the window follows a change of speed", speedUp, 16.0, false, "5.0%/s  0:12 left"},
        {"slower than 100 hours",
         {{10.0, 0.1}, {110.0, 0.1001}},
         110.0,
         false,
         "0.0%/s  --:-- left"},
        {"faster than shown", {{10.0, 0.1}, {10.01, 0.9}}, 10.01, false, "999.9%/s  0:01 left"},
        {"complete", {{10.0, 0.1}, {12.0, 0.3}}, 65.2, true, "done in 1:05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressStats(timingOf(c.lines), c.now, c.complete), c.stats) << c.what;
    }
}

// The service sends a progress line only when bytes have come; with no size
// from the server every line says 0.000000. One line at 0 is also what a
// download waiting for another gets at once.
TEST(VornickctlProgress, ASecondLineAtZeroMeansTheSizeIsUnknown) {
    struct Case {
        const char* what;
        std::vector<ProgressSample> lines;
        double now;
        bool complete;
        const char* stats;
    };
    const Case cases[] = {
        {"one line at 0", {{1.0, 0.0}}, 3.0, false, "0:03 elapsed"},
        {"lines at 0: the time since the last",
         {{1.0, 0.0}, {1.5, 0.0}, {2.0, 0.0}},
         4.2,
         false,
         "size unknown, data 0:02 ago"},
        {"a size after a waiting line",
         {{1.0, 0.0}, {1.5, 0.05}, {2.0, 0.1}},
         2.0,
         false,
         "10.0%/s  0:09 left"},
        {"complete with no size", {{1.0, 0.0}, {1.5, 0.0}}, 65.2, true, "done in 1:05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressStats(timingOf(c.lines), c.now, c.complete), c.stats) << c.what;
    }

    DownloadView view = terminalView(70);
    ViewOutput output = show(view, {{"DOWNLOAD: 0.000000", 1.0},
                                    {"DOWNLOAD: 0.000000", 1.5},
                                    {"DOWNLOAD: 0.000000", 2.0},
                                    {"COMPLETE", 3.0}});
    EXPECT_EQ(output.out,
              "\rdownload   0% [---------------------] 0:01 elapsed                   "
              "\rdownload   ?% [---------------------] size unknown, data 0:00 ago    "
              "\rdownload   ?% [---------------------] size unknown, data 0:00 ago    "
              "\rdownload 100% [#####################] done in 0:03                   \n"
              "COMPLETE\n");
    ViewOutput plain =
        show(DownloadView{}, {{"DOWNLOAD: 0.000000", 1.0}, {"DOWNLOAD: 0.000000", 1.5}});
    EXPECT_EQ(plain.out, "download   0%\ndownload   ?%\n");
}

// 4% a second, a line every half second, the clock ticking four times a
// second in between: the time left only ever goes down, and says 0:00 only
// once the whole package has come.
TEST(VornickctlProgress, ASteadyTransferCountsDownWithoutJumpingBack) {
    DownloadView view = terminalView(70);
    ViewOutput output;
    std::vector<std::string> frames;
    for (int line = 1; line <= 50; ++line) {
        double at = 0.3 + 0.5 * line;
        showReplyLine(&view, classifyReplyLine("DOWNLOAD: " + std::to_string(line / 50.0)), at,
                      &output);
        frames.push_back(view.frame);
        showClock(&view, at + 0.25, &output);
        frames.push_back(view.frame);
    }
    int last = 1 << 30;
    int rated = 0;
    for (const std::string& frame : frames) {
        int left = testsupport::secondsLeft(frame);
        if (left < 0) continue;
        ++rated;
        EXPECT_LE(left, last) << "the time left went up: " << frame;
        if (frame.rfind("download 100%", 0) != 0) {
            EXPECT_GE(left, 1) << frame;
        }
        last = left;
    }
    EXPECT_GE(rated, 95);
    EXPECT_EQ(last, 0);
    EXPECT_NE(frames[2].find("4.0%/s  0:24 left"), std::string::npos) << frames[2];
}

TEST(VornickctlProgress, OnATerminalOneLineIsRedrawnWithItsRateAndEndedBeforeTheResult) {
    ViewOutput output =
        show(terminalView(60),
             {{"DOWNLOAD: 0.250000", 1.0}, {"DOWNLOAD: 1.000000", 3.0}, {"COMPLETE", 3.0}});
    EXPECT_EQ(output.out,
              "\rdownload  25% [##---------] 0:01 elapsed                   "
              "\rdownload 100% [###########] 37.5%/s  0:00 left             "
              "\rdownload 100% [###########] done in 0:03                   \n"
              "COMPLETE\n");
    EXPECT_EQ(output.err, "");
}

TEST(VornickctlProgress, AnErrorEndsTheBarLineAndGoesToStandardErrorWithCurlsText) {
    DownloadView view = terminalView(60);
    view.transferResultText = partialFileText;
    ViewOutput output =
        show(view, {{"DOWNLOAD: 0.500000", 2.0}, {"ERROR 2.7 curl_easy_perform returned 18", 2.0}});
    EXPECT_EQ(output.out, "\rdownload  50% [#####------] 0:02 elapsed                   \n");
    EXPECT_EQ(output.err,
              "ERROR 2.7 curl_easy_perform returned 18\n"
              "vornickctl: the transfer failed: Transferred a partial file\n"
              "vornickctl: the connection to the package server ended before the whole package "
              "came\n");

    // No bar drawn: no stray line end; no text for the code: the line and
    // what the client knows of the code.
    ViewOutput early = show(view, {{"ERROR 0.1: Unrecognized compression type gz"}});
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.err, "ERROR 0.1: Unrecognized compression type gz\n");
    ViewOutput unknown = show(view, {{"ERROR 2.7 curl_easy_perform returned 7"}});
    EXPECT_EQ(unknown.err,
              "ERROR 2.7 curl_easy_perform returned 7\n"
              "vornickctl: nothing accepts connections at the package server\n");
    ViewOutput unexplained = show(view, {{"ERROR 2.7 curl_easy_perform returned 99"}});
    EXPECT_EQ(unexplained.err, "ERROR 2.7 curl_easy_perform returned 99\n");
}

TEST(VornickctlProgress, AReplyThatClosesEarlyEndsTheBarAndSaysSo) {
    ViewOutput output = show(terminalView(60), {{"DOWNLOAD: 0.500000", 2.0}}, true);
    EXPECT_EQ(output.out, "\rdownload  50% [#####------] 0:02 elapsed                   \n");
    EXPECT_NE(output.err.find("closed before the reply's last line"), std::string::npos)
        << output.err;
}

TEST(VornickctlProgress, ElsewhereEachProgressLineIsPlainText) {
    DownloadView view;  // not a terminal
    // 0.333333 is shown as 33%, cut to a whole percent as on the bar.
    ViewOutput output = show(view, {{"DOWNLOAD: 0.000000", 1.0},
                                    {"DOWNLOAD: 0.333333", 2.0},
                                    {"DOWNLOAD: 1.000000", 3.0},
                                    {"COMPLETE", 3.0}});
    EXPECT_EQ(output.out, "download   0%\ndownload  33%\ndownload 100%\nCOMPLETE\n");
    EXPECT_FALSE(holdsControlCharacter(output.out)) << output.out;
}

// Quiet prints the service's error line alone; raw, whose bytes go to
// standard output as they come, adds what the client knows of the error.
TEST(VornickctlProgress, QuietAndRawShowOnlyTheErrorLines) {
    const std::string partial =
        "ERROR 2.7 curl_easy_perform returned 18\n"
        "vornickctl: the transfer failed: Transferred a partial file\n"
        "vornickctl: the connection to the package server ended before the whole package came\n";
    for (OutputMode mode : {OutputMode::Quiet, OutputMode::Raw}) {
        for (bool terminal : {false, true}) {
            DownloadView view = terminalView(40);
            view.mode = mode;
            view.terminal = terminal;
            view.transferResultText = partialFileText;
            ViewOutput done = show(view, {{"DOWNLOAD: 0.500000"}, {"odd line"}, {"COMPLETE"}});
            EXPECT_EQ(done.out, "") << "terminal " << terminal;
            EXPECT_EQ(done.err, "");
            ViewOutput failed =
                show(view, {{"DOWNLOAD: 0.500000"}, {"ERROR 1.1: zip_open failed: 19"}});
            EXPECT_EQ(failed.out, "");
            EXPECT_EQ(failed.err, "ERROR 1.1: zip_open failed: 19\n");
            ViewOutput cut = show(view, {{"ERROR 2.7 curl_easy_perform returned 18"}});
            EXPECT_EQ(cut.out, "");
            EXPECT_EQ(cut.err, mode == OutputMode::Quiet
                                   ? "ERROR 2.7 curl_easy_perform returned 18\n"
                                   : partial)
                << "terminal " << terminal;
        }
    }
}

TEST(VornickctlProgress, AnUnknownLineIsShownOnItsOwnLineAndNothingFollowsTheFinalLine) {
    ViewOutput output = show(terminalView(60), {{"DOWNLOAD: 0.500000", 2.0},
                                                {"note", 2.5},
                                                {"COMPLETE", 3.0},
                                                {"DOWNLOAD: 0.1", 3.0},
                                                {"late", 3.0}});
    EXPECT_EQ(output.out,
              "\rdownload  50% [#####------] 0:02 elapsed                   \nnote\n"
              "COMPLETE\n");
}

}  // namespace
