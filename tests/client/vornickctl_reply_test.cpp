// Reading replies in vornickctl: version replies and download lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/reply.h"
#include "protocol/numbered_lines.h"
#include "protocol/protocol.h"
#include "protocol/reply_lines.h"

namespace {

TEST(VornickctlReply, AVersionReplyIsItsTextOnlyWhenTheEmptyLineArrived) {
    struct Case {
        std::string reply;
        bool whole;
        std::string text;
    };
    const Case cases[] = {
        {"1.2.3\r\n\r\n", true, "1.2.3"},
        {"\r\n\r\n", true, ""},
        {"bouncing\r\n\r\n", true, "bouncing"},
        {"", false, ""},
        {"1.2.3", false, ""},
        {"1.2.3\r\n", false, ""},
        {"1.2.3\r\n\r", false, ""},
    };
    for (const Case& c : cases) {
        std::string text = "unset";
        EXPECT_EQ(versionReplyText(c.reply, &text), c.whole) << "reply \"" << c.reply << "\"";
        if (c.whole) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST(VornickctlReply, LinesAreClassifiedByTheirExactForm) {
    struct Case {
        const char* line;
        ReplyLineKind kind;
        double fraction;
    };
    const Case cases[] = {
        {"DOWNLOAD: 0.250000", ReplyLineKind::Progress, 0.25},
        {"DOWNLOAD: 1.000000", ReplyLineKind::Progress, 1.0},
        {"DOWNLOAD: 0.000000", ReplyLineKind::Progress, 0.0},
        {"DOWNLOAD: 1.500000", ReplyLineKind::Progress, 1.0},
        {"DOWNLOAD: ", ReplyLineKind::Other, 0.0},
        {"DOWNLOAD: nan", ReplyLineKind::Other, 0.0},
        {"DOWNLOAD: -0.5", ReplyLineKind::Other, 0.0},
        {"DOWNLOAD: 0.5 more", ReplyLineKind::Other, 0.0},
        {"download: 0.5", ReplyLineKind::Other, 0.0},
        {"COMPLETE", ReplyLineKind::Complete, 0.0},
        {"COMPLETE!", ReplyLineKind::Other, 0.0},
        {"ERROR 0.0: SHA-1 hashes don't match (expected a; got b)", ReplyLineKind::Error, 0.0},
        {"ERROR 2.7 curl_easy_perform returned 7", ReplyLineKind::Error, 0.0},
        {"ERRORS", ReplyLineKind::Other, 0.0},
        {"", ReplyLineKind::Other, 0.0},
    };
    for (const Case& c : cases) {
        ReplyLine line = classifyReplyLine(c.line);
        EXPECT_EQ(line.kind, c.kind) << "line \"" << c.line << "\"";
        EXPECT_EQ(line.text, c.line);
        if (c.kind == ReplyLineKind::Progress) {
            EXPECT_DOUBLE_EQ(line.fraction, c.fraction) << c.line;
        }
    }
}

TEST(VornickctlReply, OnlyAFailedTransferLineYieldsItsResultCode) {
    struct Case {
        const char* line;
        bool found;
        int code;
    };
    const Case cases[] = {
        {"ERROR 2.7 curl_easy_perform returned 7", true, 7},
        {"ERROR 2.7 curl_easy_perform returned 0", true, 0},
        {"ERROR 2.7 curl_easy_perform returned 100", true, 100},
        {"ERROR 2.7 curl_easy_perform returned ", false, 0},
        {"ERROR 2.7 curl_easy_perform returned 7 ", false, 0},
        {"ERROR 2.7 curl_easy_perform returned -7", false, 0},
        {"ERROR 2.7 curl_easy_perform returned 99999999999", false, 0},
        {"ERROR 2.7: curl_easy_perform returned 7", false, 0},
        {"ERROR 1.1: zip_open failed: 19", false, 0},
    };
    for (const Case& c : cases) {
        int code = -1;
        EXPECT_EQ(transferResultCode(c.line, &code), c.found) << c.line;
        if (c.found) {
            EXPECT_EQ(code, c.code) << c.line;
        }
    }
}

TEST(VornickctlReply, TheLinesTheServiceFormatsAreTheLinesTheClientReads) {
    char progress[64];
    std::snprintf(progress, sizeof progress, kProgressLineFormat, 0.25);
    char failed[64];
    std::snprintf(failed, sizeof failed, kTransferFailedLineFormat, 28);
    const std::string reply = progress + (kCompleteLine + std::string(kLineEnd)) + failed;

    ReplyLineSplitter splitter;
    std::vector<ReplyLine> lines;
    splitReplyLines(&splitter, reply.data(), reply.size(), &lines);
    ASSERT_EQ(lines.size(), 3u) << reply;
    EXPECT_EQ(lines[0].kind, ReplyLineKind::Progress) << lines[0].text;
    EXPECT_DOUBLE_EQ(lines[0].fraction, 0.25);
    EXPECT_EQ(lines[1].kind, ReplyLineKind::Complete) << lines[1].text;
    EXPECT_EQ(lines[2].kind, ReplyLineKind::Error) << lines[2].text;
    int code = -1;
    EXPECT_TRUE(transferResultCode(lines[2].text, &code)) << lines[2].text;
    EXPECT_EQ(code, 28);
}

TEST(VornickctlReply, LinesComeOutWholeHoweverTheBytesAreCut) {
    const std::string reply = "DOWNLOAD: 0.500000\r\nDOWNLOAD: 1.000000\r\nCOMPLETE\r\n";
    for (size_t piece = 1; piece <= reply.size(); ++piece) {
        ReplyLineSplitter splitter;
        std::vector<ReplyLine> lines;
        for (size_t at = 0; at < reply.size(); at += piece) {
            splitReplyLines(&splitter, reply.data() + at, std::min(piece, reply.size() - at),
                            &lines);
        }
        ASSERT_EQ(lines.size(), 3u) << "pieces of " << piece;
        EXPECT_EQ(lines[0].text, "DOWNLOAD: 0.500000") << "pieces of " << piece;
        EXPECT_EQ(lines[1].kind, ReplyLineKind::Progress) << "pieces of " << piece;
        EXPECT_EQ(lines[2].kind, ReplyLineKind::Complete) << "pieces of " << piece;
        EXPECT_TRUE(splitter.pending.empty()) << "pieces of " << piece;
    }
}

TEST(VornickctlReply, ALineWithoutItsCrLfIsNotHandedOut) {
    // A reply cut off in its last line has no final line: "COMPLETE" without
    // CR LF, or a bare LF, is not the service's line.
    ReplyLineSplitter splitter;
    std::vector<ReplyLine> lines;
    const std::string bytes = "DOWNLOAD: 0.5\nCOMPLETE";
    splitReplyLines(&splitter, bytes.data(), bytes.size(), &lines);
    EXPECT_TRUE(lines.empty()) << "first line: " << (lines.empty() ? "" : lines[0].text);
    EXPECT_EQ(splitter.pending, bytes);
}

}  // namespace
