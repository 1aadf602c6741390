// How vornickctl shows a download: the bar with its rate and time left,
// plain lines, quiet and raw, and the explanation of a failed transfer.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/progress.h"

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

// Knows code 18 alone. The null for other codes means that no text is to be had, and the view then
// leaves out its "the transfer failed" line.
const char* partialFileText(int code) {
    return code == 18 ? "Transferred a partial file" : nullptr;
}

TEST(VornickctlProgress, TheBarShowsThePercentageAndFillsItsShare) {
    // The frame is 39 characters for 40 columns: 14 up to the bracket, two brackets and 23 cells.
    // Half of 23 is 11.5, which is cut to 11 filled cells; cells and percentage both round down.
    EXPECT_EQ(renderProgressBar(0.0, "", 40), "download   0% [-----------------------]");
    EXPECT_EQ(renderProgressBar(0.5, "", 40), "download  50% [###########------------]");
    EXPECT_EQ(renderProgressBar(1.0, "", 40), "download 100% [#######################]");
    // 99.99% is not yet all of it.
    EXPECT_EQ(renderProgressBar(0.9999, "", 40), "download  99% [######################-]");
    // The stats stand after the bar in a field of their own width.
    EXPECT_EQ(renderProgressBar(0.5, "3.1%/s  0:18 left", 60),
              "download  50% [#########----------] 3.1%/s  0:18 left      ");
    // Too narrow for both: the stats stay, the bar goes.
    EXPECT_EQ(renderProgressBar(0.5, "3.1%/s  0:18 left", 40),
              "download  50% 3.1%/s  0:18 left      ");
}

TEST(VornickctlProgress, EveryFrameOnOneWidthIsAsLongAndStaysShortOfTheLastColumn) {
    const char* stats[] = {"0:00 elapsed", "999.9%/s  99:59:59 left", "done in 1:02:03", "--:--"};
    // The widths sit on both sides of the points where the layout changes. Percentage and stats
    // without a bar take 13 + 1 + 23 = 37 characters, which would touch the last column at 37 and
    // fit at 38.
    for (int columns : {1, 10, 20, 21, 22, 36, 37, 38, 40, 44, 45, 60, 80, 200}) {
        size_t length = renderProgressBar(0.37, stats[0], columns).size();
        for (const char* text : stats) {
            std::string bar = renderProgressBar(0.37, text, columns);
            // The percentage is never cut: its 13 characters stand even on a terminal of one
            // column, hence the floor of 14.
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
    // On a wide terminal the bar stops growing instead of filling the line.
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

TEST(VornickctlProgress, TheRateAndTimeLeftComeFromTheFractionsSinceTheFirstLine) {
    ProgressTiming started;  // request at second 0, first line at second 10 with 10%
    started.haveFirst = true;
    started.firstTime = 10.0;
    started.firstFraction = 0.1;
    ProgressTiming unknownSize = started;  // the service says 0% all along
    unknownSize.firstFraction = 0.0;
    struct Case {
        const char* what;
        ProgressTiming timing;
        double fraction;
        double now;
        bool complete;
        const char* stats;
    };
    // The rate counts from the first line, not from the request: 0.3 at second 12 is 0.2 in 2 s,
    // so 10% per second and 7 s for the other 0.7. With 0.1001 at second 110 it is 0.0001% per
    // second, and the 899900 s left are beyond what is shown. A fraction that has not moved gives
    // no rate, so the elapsed time stands instead. "done in" counts from the request.
    const Case cases[] = {
        {"no line yet", {}, 0.0, 3.5, false, "0:03 elapsed"},
        {"the first line", started, 0.1, 10.0, false, "0:10 elapsed"},
        {"10% per second", started, 0.3, 12.0, false, "10.0%/s  0:07 left"},
        {"no size", unknownSize, 0.0, 75.0, false, "1:15 elapsed"},
        {"slower than 100 hours", started, 0.1001, 110.0, false, "0.0%/s  --:-- left"},
        {"faster than shown", started, 0.9, 10.01, false, "999.9%/s  0:00 left"},
        {"complete", started, 1.0, 65.2, true, "done in 1:05"},
        {"complete, no size", unknownSize, 1.0, 65.2, true, "done in 1:05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressStats(c.timing, c.fraction, c.now, c.complete), c.stats) << c.what;
    }
}

TEST(VornickctlProgress, OnATerminalOneLineIsRedrawnWithItsRateAndEndedBeforeTheResult) {
    // From 0.25 at second 1 to 1.0 at second 3 makes 37.5% per second. COMPLETE draws the bar once
    // more with the total time, then ends its line and prints the result below.
    ViewOutput output =
        show(terminalView(60),
             {{"DOWNLOAD: 0.250000", 1.0}, {"DOWNLOAD: 1.000000", 3.0}, {"COMPLETE", 3.0}});
    EXPECT_EQ(output.out,
              "\rdownload  25% [####---------------] 0:01 elapsed           "
              "\rdownload 100% [###################] 37.5%/s  0:00 left     "
              "\rdownload 100% [###################] done in 0:03           \n"
              "COMPLETE\n");
    EXPECT_EQ(output.err, "");
}

TEST(VornickctlProgress, AnErrorEndsTheBarLineAndGoesToStandardErrorWithCurlsText) {
    DownloadView view = terminalView(60);
    view.transferResultText = partialFileText;
    ViewOutput output =
        show(view, {{"DOWNLOAD: 0.500000", 2.0}, {"ERROR 2.7 curl_easy_perform returned 18", 2.0}});
    // The error does not redraw the bar: it keeps the state of the last progress line, and a
    // single line end closes it before anything goes to standard error.
    EXPECT_EQ(output.out, "\rdownload  50% [#########----------] 0:02 elapsed           \n");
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
    // The last argument stands for a connection that closes after the one progress line, with
    // neither COMPLETE nor ERROR received.
    ViewOutput output = show(terminalView(60), {{"DOWNLOAD: 0.500000", 2.0}}, true);
    EXPECT_EQ(output.out, "\rdownload  50% [#########----------] 0:02 elapsed           \n");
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

TEST(VornickctlProgress, QuietAndRawShowOnlyTheErrorLines) {
    for (OutputMode mode : {OutputMode::Quiet, OutputMode::Raw}) {
        for (bool terminal : {false, true}) {
            // terminalView sets `terminal` to true and the loop then overrides it, so both modes
            // are tried on and off a terminal.
            DownloadView view = terminalView(40);
            view.mode = mode;
            view.terminal = terminal;
            view.transferResultText = partialFileText;
            // Even an unknown line and COMPLETE stay silent. In raw mode the reply's bytes must
            // therefore reach standard output by a way other than this view.
            ViewOutput done = show(view, {{"DOWNLOAD: 0.500000"}, {"odd line"}, {"COMPLETE"}});
            EXPECT_EQ(done.out, "") << "terminal " << terminal;
            EXPECT_EQ(done.err, "");
            ViewOutput failed =
                show(view, {{"DOWNLOAD: 0.500000"}, {"ERROR 1.1: zip_open failed: 19"}});
            EXPECT_EQ(failed.out, "");
            EXPECT_EQ(failed.err, "ERROR 1.1: zip_open failed: 19\n");
            ViewOutput cut = show(view, {{"ERROR 2.7 curl_easy_perform returned 18"}});
            EXPECT_EQ(cut.out, "");
            EXPECT_EQ(cut.err,
                      "ERROR 2.7 curl_easy_perform returned 18\n"
                      "vornickctl: the transfer failed: Transferred a partial file\n"
                      "vornickctl: the connection to the package server ended before the whole "
                      "package came\n");
        }
    }
}

TEST(VornickctlProgress, AnUnknownLineIsShownOnItsOwnLineAndNothingFollowsTheFinalLine) {
    // The unknown line first ends the bar's line. No bar is open when COMPLETE comes, so none is
    // redrawn with "done in", and the two arrivals after it leave no trace.
    ViewOutput output = show(terminalView(60), {{"DOWNLOAD: 0.500000", 2.0},
                                                {"note", 2.5},
                                                {"COMPLETE", 3.0},
                                                {"DOWNLOAD: 0.1", 3.0},
                                                {"late", 3.0}});
    EXPECT_EQ(output.out,
              "\rdownload  50% [#########----------] 0:02 elapsed           \nnote\n"
              "COMPLETE\n");
}

}  // namespace
