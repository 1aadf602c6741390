#pragma once
// How a download reply is shown, as pure functions from reply lines to the
// text for standard output and standard error.

#include <string>

#include "client/arguments.h"
#include "client/reply.h"

// The progress bar for `fraction` on a terminal `columns` wide, for example
// "download  42% [###########-----------------]". It never reaches the last
// column, so the terminal does not wrap it.
std::string renderProgressBar(double fraction, int columns);

// A progress line without control characters, for a pipe or a file.
std::string renderPlainProgress(double fraction);

struct DownloadView {
    OutputMode mode = OutputMode::Normal;
    bool terminal = false;  // standard output is a terminal: draw a bar
    int columns = 80;
    bool barOnScreen = false;  // a bar is drawn and its line not yet ended
    bool finished = false;     // the final line has been shown
};

struct ViewOutput {
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// Appends what one reply line shows. Nothing follows the final line.
void showReplyLine(DownloadView* view, const ReplyLine& line, ViewOutput* output);

// Appends what a reply that ended without a final line shows.
void showIncompleteReply(DownloadView* view, ViewOutput* output);
