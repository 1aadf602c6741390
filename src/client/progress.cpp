/*
 * Turns reply lines and clock ticks into text for the two standard streams. The render and format
 * functions only compute strings; the show functions update the caller's DownloadView and append
 * to a ViewOutput, which the caller writes out. A bar is redrawn in place on one terminal line, so
 * other text has to end that line first. The first progress line fixes the baseline for the rate,
 * and a final line marks the view finished, after which further lines and ticks are ignored.
 */
#include "client/progress.h"

#include <cmath>
#include <cstdio>

#include "client/transfer_hint.h"
#include "protocol/reply_lines.h"

namespace {

constexpr int kMaxBarCells = 50;
constexpr int kMinBarCells = 5;
// Room for the longest stats text, "999.9%/s  99:59:59 left".
constexpr size_t kStatsWidth = 23;
constexpr double kMaxShownRatePercent = 999.9;
constexpr double kMaxShownSeconds = 100.0 * 3600.0;

// The negated test also sends NaN to 0, which keeps it away from the cast to int. Rounding down
// means 0.999 shows 99%, and 100% appears only for a full fraction.
int wholePercent(double fraction) {
    if (!(fraction > 0.0)) return 0;
    if (fraction >= 1.0) return 100;
    return static_cast<int>(std::floor(fraction * 100.0));
}

// The number is padded to three places, so the text is four characters wide from "  0%" to "100%"
// and the bar after it does not shift.
std::string percentText(double fraction) {
    char text[8];
    std::snprintf(text, sizeof text, "%3d%%", wholePercent(fraction));
    return text;
}

// Ends a bar's line so that whatever comes next starts on a line of its own.
void endBar(DownloadView* view, ViewOutput* output) {
    if (view->barOnScreen) output->out += "\n";
    view->barOnScreen = false;
}

// The carriage return moves back to the line's start but erases nothing, so a shorter frame would
// leave old characters behind. The frame is kept for showClock to compare with.
void drawFrame(DownloadView* view, const std::string& frame, ViewOutput* output) {
    output->out += "\r" + frame;
    view->frame = frame;
    view->barOnScreen = true;
}

void drawBar(DownloadView* view, double fraction, double now, bool complete, ViewOutput* output) {
    std::string stats = progressStats(view->timing, fraction, now, complete);
    drawFrame(view, renderProgressBar(fraction, stats, view->columns), output);
}

// Speed is measured from the first progress line, not from the request, so the wait before it does
// not lower the rate.
void showProgress(DownloadView* view, double fraction, double now, ViewOutput* output) {
    if (!view->timing.haveFirst) {
        view->timing.haveFirst = true;
        view->timing.firstTime = now;
        view->timing.firstFraction = fraction;
    }
    view->fraction = fraction;
    if (view->terminal) {
        drawBar(view, fraction, now, false, output);
    } else {
        output->out += renderPlainProgress(fraction) + "\n";
    }
}

// Called in every output mode, so even a quiet download reports its failure. The explanation and
// hint follow only when the line carries a transfer result code.
void showError(DownloadView* view, const ReplyLine& line, ViewOutput* output) {
    endBar(view, output);
    output->err += line.text + "\n";
    int code = 0;
    if (view->transferResultText != nullptr && transferResultCode(line.text, &code)) {
        const char* text = view->transferResultText(code);
        if (text != nullptr)
            output->err += std::string("vornickctl: the transfer failed: ") + text + "\n";
        std::string hint = transferHint(code, view->url, view->proxy);
        if (!hint.empty()) output->err += "vornickctl: " + hint + "\n";
    }
}

}  // namespace

std::string renderProgressBar(double fraction, const std::string& stats, int columns) {
    std::string text = "download " + percentText(fraction);
    std::string tail;
    if (!stats.empty()) {
        tail = " " + stats;
        // Padding to a fixed width lets a short text such as "0:05 elapsed" cover a longer one
        // drawn before it.
        if (stats.size() < kStatsWidth) tail += std::string(kStatsWidth - stats.size(), ' ');
    }
    // The bar takes what is left of the line, less its brackets, the blank
    // before it, the stats and the last column.
    int room = columns - 1 - static_cast<int>(text.size()) - 3;
    // At 80 columns with stats: 80 - 1 - 13 - 3 leaves a room of 63, the tail takes 24, and 39
    // cells remain. The whole line is then 79 characters, short of the last column, where a
    // terminal could wrap.
    int cells = room - static_cast<int>(tail.size());
    if (cells < kMinBarCells) {
        // Without a bar its three bracket and blank columns are free again. At 40 columns room is
        // 23, and the 24 characters of tail fit into 26, so the stats stay; on a narrower line
        // they go too.
        if (static_cast<int>(tail.size()) <= room + 3) return text + tail;
        return text;
    }
    if (cells > kMaxBarCells) cells = kMaxBarCells;
    int filled = wholePercent(fraction) * cells / 100;
    text += " [" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
    return text + tail;
}

std::string renderPlainProgress(double fraction) {
    return "download " + percentText(fraction);
}

std::string formatDuration(double seconds) {
    // Rejects negative values, NaN and anything from 100 hours up, which keeps the text within
    // "99:59:59". Below that, 90 gives "1:30" and 3725 gives "1:02:05".
    if (!(seconds >= 0.0) || seconds >= kMaxShownSeconds) return "--:--";
    long whole = static_cast<long>(std::floor(seconds));
    char text[32];
    if (whole < 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                      whole % 60);
    }
    return text;
}

std::string progressStats(const ProgressTiming& timing, double fraction, double now,
                          bool complete) {
    if (complete) return "done in " + formatDuration(now - timing.start);
    double gained = fraction - timing.firstFraction;
    double spent = now - timing.firstTime;
    // Without both progress and elapsed time since the baseline, the rate would be zero or
    // undefined and the division below meaningless, so the time since the start is shown instead.
    if (!timing.haveFirst || !(gained > 0.0) || !(spent > 0.0)) {
        return formatDuration(now - timing.start) + " elapsed";
    }
    // From 0.25 at 2 s to 0.5 at 10 s the rate is 0.03125 per second, shown as "3.1%/s  0:16
    // left". The cap applies to the displayed rate only; the time left uses the real one.
    double rate = gained / spent;
    double percent = std::fmin(rate * 100.0, kMaxShownRatePercent);
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%/s  ", percent);
    return text + formatDuration((1.0 - fraction) / rate) + " left";
}

std::string waitingStats(const ProgressTiming& timing, double fraction, double now,
                         double lastLine) {
    double quiet = now - lastLine;
    // While no progress arrives, the estimated time left would only keep growing, so after
    // kQuietSeconds the length of the silence replaces it.
    if (quiet < kQuietSeconds) return progressStats(timing, fraction, now, false);
    return "nothing for " + formatDuration(quiet);
}

void showReplyLine(DownloadView* view, const ReplyLine& line, double now, ViewOutput* output) {
    if (view->finished) return;
    // Any kind of line restarts the silence that waitingStats measures, not just progress.
    view->lastLine = now;
    bool showsProgress = view->mode == OutputMode::Normal;
    switch (line.kind) {
        case ReplyLineKind::Progress:
            if (showsProgress) showProgress(view, line.fraction, now, output);
            break;
        case ReplyLineKind::Complete:
            view->finished = true;
            if (showsProgress) {
                // With no size announced every progress line says 0%; the
                // package is whole now, so the bar ends full.
                if (view->barOnScreen) drawBar(view, 1.0, now, true, output);
                endBar(view, output);
                output->out += line.text + "\n";
            }
            break;
        case ReplyLineKind::Error:
            view->finished = true;
            showError(view, line, output);
            break;
        case ReplyLineKind::Other:
            if (showsProgress) {
                // The bar's line is closed before the text; the next progress line or changed
                // clock frame draws a new bar beneath it.
                endBar(view, output);
                output->out += line.text + "\n";
            }
            break;
    }
}

void showIncompleteReply(DownloadView* view, ViewOutput* output) {
    endBar(view, output);
    output->err += "vornickctl: the connection closed before the reply's last line\n";
}

void showClock(DownloadView* view, double now, ViewOutput* output) {
    if (view->finished || view->mode != OutputMode::Normal || !view->terminal) return;
    std::string stats = waitingStats(view->timing, view->fraction, now, view->lastLine);
    std::string frame = renderProgressBar(view->fraction, stats, view->columns);
    // Durations change in whole seconds, so several ticks can give the same frame; skipping those
    // avoids needless terminal output.
    if (frame != view->frame) drawFrame(view, frame, output);
}

void showInterrupted(DownloadView* view, const char* outcomeShows, ViewOutput* output) {
    endBar(view, output);
    output->err += std::string(
                       "vornickctl: interrupted; the service goes on with the download "
                       "and the installation, and its outcome shows in ") +
                   outcomeShows + "\n";
}
