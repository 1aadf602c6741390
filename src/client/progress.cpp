#include "client/progress.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kMaxBarCells = 50;
constexpr int kMinBarCells = 5;

int wholePercent(double fraction) {
    if (!(fraction > 0.0)) return 0;
    if (fraction >= 1.0) return 100;
    return static_cast<int>(std::floor(fraction * 100.0));
}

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

void showProgress(DownloadView* view, double fraction, ViewOutput* output) {
    if (view->terminal) {
        output->out += "\r" + renderProgressBar(fraction, view->columns);
        view->barOnScreen = true;
    } else {
        output->out += renderPlainProgress(fraction) + "\n";
    }
}

}  // namespace

std::string renderProgressBar(double fraction, int columns) {
    std::string text = "download " + percentText(fraction);
    // The bar takes what is left of the line, less its brackets, the blank
    // before it and the last column.
    int cells = columns - 1 - static_cast<int>(text.size()) - 3;
    if (cells > kMaxBarCells) cells = kMaxBarCells;
    if (cells < kMinBarCells) return text;
    int filled = wholePercent(fraction) * cells / 100;
    text += " [" + std::string(filled, '#') + std::string(cells - filled, '-') + "]";
    return text;
}

std::string renderPlainProgress(double fraction) {
    return "download " + percentText(fraction);
}

void showReplyLine(DownloadView* view, const ReplyLine& line, ViewOutput* output) {
    if (view->finished) return;
    bool showsProgress = view->mode == OutputMode::Normal;
    switch (line.kind) {
        case ReplyLineKind::Progress:
            if (showsProgress) showProgress(view, line.fraction, output);
            break;
        case ReplyLineKind::Complete:
            view->finished = true;
            if (showsProgress) {
                // With no size announced every progress line says 0%; the
                // package is whole now, so the bar ends full.
                if (view->barOnScreen) output->out += "\r" + renderProgressBar(1.0, view->columns);
                endBar(view, output);
                output->out += line.text + "\n";
            }
            break;
        case ReplyLineKind::Error:
            view->finished = true;
            endBar(view, output);
            output->err += line.text + "\n";
            break;
        case ReplyLineKind::Other:
            if (showsProgress) {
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
