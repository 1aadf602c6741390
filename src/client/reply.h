#pragma once
// Reading the service's replies. Pure functions over bytes: no sockets.

#include <cstddef>
#include <string>
#include <vector>

// The reply to a version command or to bounce: the text, then "\r\n\r\n",
// then the close. True with the text when the whole reply arrived.
bool versionReplyText(const std::string& reply, std::string* text);

// One line of a download reply, without its CR LF.
enum class ReplyLineKind {
    Progress,  // "DOWNLOAD: " and a fraction
    Complete,  // "COMPLETE"
    Error,     // "ERROR ..."
    Other,     // anything else; shown, but it ends nothing
};

struct ReplyLine {
    ReplyLineKind kind = ReplyLineKind::Other;
    std::string text;
    double fraction = 0.0;  // Progress only, within [0, 1]
};

ReplyLine classifyReplyLine(const std::string& text);

// Cuts a download reply into CR LF lines as its bytes arrive in pieces of any
// size; a line is handed out once its CR LF has arrived.
struct ReplyLineSplitter {
    std::string pending;  // bytes after the last complete line
};

void splitReplyLines(ReplyLineSplitter* splitter, const char* bytes, size_t count,
                     std::vector<ReplyLine>* lines);
