// Reply bytes of any shape through the client's reply reader: the version
// reply, and a download reply cut into lines as it arrives in pieces. The
// pieces' sizes come from the input's first bytes, so the fuzzer explores
// how a reply is split as well as what it holds.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply.h"
#include "protocol/reply_lines.h"

namespace {

constexpr size_t kPieceSizeBytes = 4;

void fail(const char* what, size_t size) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what, size);
    std::abort();
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

void checkLine(const ReplyLine& line, size_t size) {
    if (line.text.find("\r\n") != std::string::npos) fail("a line holds CR LF", size);
    switch (line.kind) {
        case ReplyLineKind::Complete:
            if (line.text != "COMPLETE") fail("Complete for another text", size);
            break;
        case ReplyLineKind::Error:
            if (!startsWith(line.text, "ERROR ")) fail("Error without its prefix", size);
            break;
        case ReplyLineKind::Progress:
            if (!startsWith(line.text, "DOWNLOAD: ")) fail("Progress without its prefix", size);
            if (!(line.fraction >= 0.0 && line.fraction <= 1.0))
                fail("fraction out of range", size);
            break;
        case ReplyLineKind::Other:
            if (line.text == "COMPLETE" || startsWith(line.text, "ERROR ")) {
                fail("a final line taken for another", size);
            }
            break;
    }
    int code = -1;
    if (transferResultCode(line.text, &code)) {
        if (line.kind != ReplyLineKind::Error) fail("result code outside an error line", size);
        std::string digits = line.text.substr(line.text.rfind(' ') + 1);
        size_t first = digits.find_first_not_of('0');
        std::string significant = first == std::string::npos ? "0" : digits.substr(first);
        if (code < 0 || std::to_string(code) != significant) fail("result code misread", size);
    }
}

bool sameLines(const std::vector<ReplyLine>& a, const std::vector<ReplyLine>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
        if (a[i].fraction != b[i].fraction) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reply(reinterpret_cast<const char*>(data), size);

    std::string text;
    bool whole = versionReplyText(reply, &text);
    bool endsInEmptyLine = size >= 4 && reply.compare(size - 4, 4, "\r\n\r\n") == 0;
    if (whole != endsInEmptyLine) fail("version reply end misjudged", size);
    if (whole && text + "\r\n\r\n" != reply) fail("version text is not the reply's start", size);

    // All at once, then in pieces of the sizes the first bytes give (0 to 15
    // bytes).
    ReplyLineSplitter atOnce;
    std::vector<ReplyLine> lines;
    splitReplyLines(&atOnce, reply.data(), reply.size(), &lines);

    size_t header = size < kPieceSizeBytes ? size : kPieceSizeBytes;
    ReplyLineSplitter inPieces;
    std::vector<ReplyLine> pieceLines;
    for (size_t at = 0, step = 0; at < size; ++step) {
        size_t piece = static_cast<size_t>(data[step % header] & 0x0f);
        if (piece == 0) {
            // An empty piece changes nothing; a byte follows it.
            splitReplyLines(&inPieces, reply.data() + at, 0, &pieceLines);
            piece = 1;
        }
        if (piece > size - at) piece = size - at;
        splitReplyLines(&inPieces, reply.data() + at, piece, &pieceLines);
        at += piece;
    }
    if (!sameLines(lines, pieceLines) || atOnce.pending != inPieces.pending) {
        fail("the pieces gave other lines than the whole", size);
    }

    std::string rebuilt;
    for (const ReplyLine& line : lines) {
        checkLine(line, size);
        rebuilt += line.text + "\r\n";
    }
    rebuilt += atOnce.pending;
    if (rebuilt != reply) fail("the lines and the rest are not the reply", size);
    if (atOnce.pending.find("\r\n") != std::string::npos) fail("a whole line left pending", size);
    return 0;
}
