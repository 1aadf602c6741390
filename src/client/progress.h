#pragma once
// How a download reply is shown, as pure functions from reply lines (and the
// times they arrived) to the text for standard output and standard error.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/arguments.h"
#include "client/reply.h"

// The progress bar for `fraction` on a terminal `columns` wide, for example
// "download  42% [###########---------] 3.1%/s  0:18 left", with `stats`
// after the bar in a field of fixed width, so that every frame on one
// terminal is as long as the last and fully covers it. Where the line is too
// short for all of it, the bar goes first, then the stats. It never reaches
// the last column, so the terminal does not wrap it. A negative fraction
// stands for a package of unknown size: "download   ?% [------...".
std::string renderProgressBar(double fraction, const std::string& stats, int columns);

// A progress line without control characters, for a pipe or a file; a
// negative fraction reads "?%" as on the bar.
std::string renderPlainProgress(double fraction);

// A duration as "m:ss" or "h:mm:ss", whole seconds cut off; "--:--" when
// negative, not a number, or 100 hours or more.
std::string formatDuration(double seconds);

// How far back the rate looks: long enough that one late or early line
// barely moves it, short enough that it follows a change of speed.
constexpr double kRateWindowSeconds = 5.0;
// The most progress lines the rate keeps. The service sends at most two a
// second, so this covers the window many times over; were lines to come
// faster, the window would only get shorter.
constexpr size_t kMaxRateSamples = 64;

// One progress line: when it arrived and the fraction it said.
struct ProgressSample {
    double time = 0.0;
    double fraction = 0.0;
};

// Times, in seconds on one monotonic clock, from which the bar derives the
// rate and the time left. The reply tells only fractions of the package, not
// its size, so the rate is in percent per second. The service sends a
// progress line only when bytes have come, and with no size from the server
// every line says 0.000000: a second line at 0 in a row means the size is
// unknown.
struct ProgressTiming {
    double start = 0.0;  // when the request went out
    // The progress lines of the last kRateWindowSeconds and the one just
    // before them, oldest first; at most kMaxRateSamples.
    std::vector<ProgressSample> recent;
    int zeroLinesInARow = 0;
    bool sizeUnknown = false;
};

// Takes a progress line saying `fraction`, arrived at time `now`.
void recordProgress(ProgressTiming* timing, double fraction, double now);

// The text after the bar at time `now`: while the size is known, the rate
// over the window and the time left at that rate, counted down from the
// last line and rounded up, "3.1%/s  0:18 left"; the time since the
// request went out while no rate is known, "0:07 elapsed"; with no size,
// the time since the last line, "size unknown, data 0:02 ago"; and once the
// package is whole, "done in 0:42".
std::string progressStats(const ProgressTiming& timing, double now, bool complete);

// How long the bar goes without a reply line before it says so.
constexpr double kQuietSeconds = 5.0;

// The text after the bar while no line arrives: as progressStats, until
// kQuietSeconds have passed since `lastLine` (the time of the last reply
// line, or of the request), then how long nothing has come,
// "nothing for 0:07". With no size the stats say that time already.
std::string waitingStats(const ProgressTiming& timing, double now, double lastLine);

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
    // Where the service's own lines can be read, for the hints that send
    // the user there: the journal, the event log, or the terminal that runs
    // the service.
    std::string outcomeLog = "the service's journal";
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
// download: the service goes on, and its outcome shows in view->outcomeLog.
void showInterrupted(DownloadView* view, ViewOutput* output);
