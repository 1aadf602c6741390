#pragma once
// How a download reply is shown, as pure functions from reply lines (and the
// times they arrived) to the text for standard output and standard error.

#include <optional>
#include <string>

#include "client/arguments.h"
#include "client/reply.h"

// The progress bar for `fraction` on a terminal `columns` wide, for example
// "download  42% [###########---------] 3.1%/s  0:18 left", with `stats`
// after the bar in a field of fixed width, so that every frame on one
// terminal is as long as the last and fully covers it. Where the line is too
// short for all of it, the bar goes first, then the stats. It never reaches
// the last column, so the terminal does not wrap it.
std::string renderProgressBar(double fraction, const std::string& stats, int columns);

// A progress line without control characters, for a pipe or a file.
std::string renderPlainProgress(double fraction);

// A duration as "m:ss" or "h:mm:ss"; "--:--" when negative, not a number, or
// 100 hours or more.
std::string formatDuration(double seconds);

// Times, in seconds on one monotonic clock, from which the bar derives the
// rate and the time left. The reply tells only fractions of the package, not
// its size, so the rate is in percent per second.
struct ProgressTiming {
    double start = 0.0;          // when the request went out
    bool haveFirst = false;      // a progress line has arrived
    double firstTime = 0.0;      // when the first progress line arrived
    double firstFraction = 0.0;  // what it said
};

// The text after the bar at time `now`: the rate since the first progress
// line and the time left at that rate, "3.1%/s  0:18 left"; the time since
// the request went out while no rate is known (the service reports 0% all
// along when the package's size is not announced), "0:07 elapsed"; and once
// the package is whole, "done in 0:42".
std::string progressStats(const ProgressTiming& timing, double fraction, double now, bool complete);

// How long the bar goes without a reply line before it says so.
constexpr double kQuietSeconds = 5.0;

// The text after the bar while no line arrives: as progressStats, until
// kQuietSeconds have passed since `lastLine` (the time of the last reply
// line, or of the request), then how long nothing has come,
// "nothing for 0:07".
std::string waitingStats(const ProgressTiming& timing, double fraction, double now,
                         double lastLine);

// libcurl's text for one of its result codes, or nullptr when there is none.
using TransferResultText = const char* (*)(int code);

struct DownloadView {
    OutputMode mode = OutputMode::Normal;
    bool terminal = false;  // standard output is a terminal: draw a bar
    int columns = 80;
    bool barOnScreen = false;  // a bar is drawn and its line not yet ended
    bool finished = false;     // the final line has been shown
    ProgressTiming timing;
    double fraction = 0.0;  // of the last progress line
    double lastLine = 0.0;  // when the last reply line came; the request's time before
    std::string frame;      // the bar as last drawn
    TransferResultText transferResultText = nullptr;  // explains "ERROR 2.7" lines
    // The request's url and proxy, for what the client can add to an
    // "ERROR 2.7" line (transferHint).
    std::string url;
    std::optional<std::string> proxy;
};

struct ViewOutput {
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Appends what one reply line, arrived at time `now`, shows. Nothing follows
// the final line.
void showReplyLine(DownloadView* view, const ReplyLine& line, double now, ViewOutput* output);

// Appends what a reply that ended without a final line shows.
void showIncompleteReply(DownloadView* view, ViewOutput* output);

// Appends the bar as it stands at time `now` while no line arrives, so that
// its clock runs on; nothing when it would look as drawn last, and nothing
// but on a terminal in the normal mode.
void showClock(DownloadView* view, double now, ViewOutput* output);

// Appends what the client says when the user interrupts it during a
// download: the service goes on, and `outcomeShows` is where the outcome
// can be read.
void showInterrupted(DownloadView* view, const char* outcomeShows, ViewOutput* output);
