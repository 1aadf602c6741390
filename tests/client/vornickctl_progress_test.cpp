// How vornickctl shows a download: the bar, plain lines, quiet and raw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/progress.h"

namespace {

bool holdsControlCharacter(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\n') return true;
        if (c == 0x7f) return true;
    }
    return false;
}

// Shows `lines` (without CR LF) and returns everything written.
ViewOutput show(DownloadView view, const std::vector<std::string>& lines,
                bool closesEarly = false) {
    ViewOutput output;
    for (const std::string& line : lines) showReplyLine(&view, classifyReplyLine(line), &output);
    if (closesEarly) showIncompleteReply(&view, &output);
    return output;
}

DownloadView terminalView(int columns) {
    DownloadView view;
    view.terminal = true;
    view.columns = columns;
    return view;
}

TEST(VornickctlProgress, TheBarShowsThePercentageAndFillsItsShare) {
    EXPECT_EQ(renderProgressBar(0.0, 40), "download   0% [-----------------------]");
    EXPECT_EQ(renderProgressBar(0.5, 40), "download  50% [###########------------]");
    EXPECT_EQ(renderProgressBar(1.0, 40), "download 100% [#######################]");
    // 99.99% is not yet all of it.
    EXPECT_EQ(renderProgressBar(0.9999, 40), "download  99% [######################-]");
}

TEST(VornickctlProgress, TheBarStaysShortOfTheLastColumnOnAnyWidth) {
    for (int columns : {1, 10, 20, 21, 22, 40, 80, 200}) {
        std::string bar = renderProgressBar(0.37, columns);
        EXPECT_LT(static_cast<int>(bar.size()), std::max(columns, 14))
            << "columns " << columns << ": " << bar;
        EXPECT_EQ(bar.rfind("download  37%", 0), 0u) << bar;
        EXPECT_FALSE(holdsControlCharacter(bar)) << bar;
    }
    EXPECT_EQ(renderProgressBar(0.37, 10), "download  37%");
    EXPECT_LE(renderProgressBar(0.37, 500).size(), 70u);
}

TEST(VornickctlProgress, OnATerminalOneLineIsRedrawnAndEndedBeforeTheResult) {
    ViewOutput output =
        show(terminalView(40), {"DOWNLOAD: 0.250000", "DOWNLOAD: 1.000000", "COMPLETE"});
    EXPECT_EQ(output.out,
              "\rdownload  25% [#####------------------]"
              "\rdownload 100% [#######################]"
              "\rdownload 100% [#######################]\n"
              "COMPLETE\n");
    EXPECT_EQ(output.err, "");
}

TEST(VornickctlProgress, AnErrorEndsTheBarLineAndGoesToStandardError) {
    ViewOutput output =
        show(terminalView(40), {"DOWNLOAD: 0.500000", "ERROR 2.7 curl_easy_perform returned 18"});
    EXPECT_EQ(output.out, "\rdownload  50% [###########------------]\n");
    EXPECT_EQ(output.err, "ERROR 2.7 curl_easy_perform returned 18\n");

    // No bar drawn: no stray line end.
    ViewOutput early = show(terminalView(40), {"ERROR 0.1: Unrecognized compression type gz"});
    EXPECT_EQ(early.out, "");
    EXPECT_EQ(early.err, "ERROR 0.1: Unrecognized compression type gz\n");
}

TEST(VornickctlProgress, AReplyThatClosesEarlyEndsTheBarAndSaysSo) {
    ViewOutput output = show(terminalView(40), {"DOWNLOAD: 0.500000"}, true);
    EXPECT_EQ(output.out, "\rdownload  50% [###########------------]\n");
    EXPECT_NE(output.err.find("closed before the reply's last line"), std::string::npos)
        << output.err;
}

TEST(VornickctlProgress, ElsewhereEachProgressLineIsPlainText) {
    DownloadView view;  // not a terminal
    ViewOutput output =
        show(view, {"DOWNLOAD: 0.000000", "DOWNLOAD: 0.333333", "DOWNLOAD: 1.000000", "COMPLETE"});
    EXPECT_EQ(output.out, "download   0%\ndownload  33%\ndownload 100%\nCOMPLETE\n");
    EXPECT_FALSE(holdsControlCharacter(output.out)) << output.out;
}

TEST(VornickctlProgress, QuietAndRawShowOnlyTheErrorLine) {
    for (OutputMode mode : {OutputMode::Quiet, OutputMode::Raw}) {
        for (bool terminal : {false, true}) {
            DownloadView view = terminalView(40);
            view.mode = mode;
            view.terminal = terminal;
            ViewOutput done = show(view, {"DOWNLOAD: 0.500000", "odd line", "COMPLETE"});
            EXPECT_EQ(done.out, "") << "terminal " << terminal;
            EXPECT_EQ(done.err, "");
            ViewOutput failed =
                show(view, {"DOWNLOAD: 0.500000", "ERROR 1.1: zip_open failed: 19"});
            EXPECT_EQ(failed.out, "");
            EXPECT_EQ(failed.err, "ERROR 1.1: zip_open failed: 19\n");
        }
    }
}

TEST(VornickctlProgress, AnUnknownLineIsShownOnItsOwnLineAndNothingFollowsTheFinalLine) {
    ViewOutput output =
        show(terminalView(40), {"DOWNLOAD: 0.500000", "note", "COMPLETE", "DOWNLOAD: 0.1", "late"});
    EXPECT_EQ(output.out,
              "\rdownload  50% [###########------------]\nnote\n"
              "COMPLETE\n");
}

}  // namespace
