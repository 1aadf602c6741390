// The journal's limit on a line that repeats, on a clock of the test's own.

#include "platform/repeated_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> written;

void record(const char* text, size_t length) {
    written.emplace_back(text, length);
}

void line(const std::string& text, int64_t nowMs) {
    writeLimitedLineAt(text.data(), text.size(), record, nowMs);
}

// One story on one clock: the limiter's memory lives for the process.
TEST(RepeatedLines, ARepeatIsWrittenAFewTimesASecondThenCountedOtherLinesPassUntouched) {
    written.clear();
    const int64_t t = 1000000;
    for (int i = 0; i < 50; ++i) line("ERROR 2.5: recv failed with error 104\n", t + i);
    line("download http://h/x.zip: COMPLETE\n", t + 60);
    line("ERROR 2.5: recv failed with error 104\n", t + 70);
    EXPECT_EQ(written, (std::vector<std::string>{
                           "ERROR 2.5: recv failed with error 104\n",
                           "ERROR 2.5: recv failed with error 104\n",
                           "ERROR 2.5: recv failed with error 104\n",
                           "download http://h/x.zip: COMPLETE\n",
                       }))
        << "the numbered line keeps its text and other lines are not held up";

    // Once the second has passed, one line tells the count.
    written.clear();
    flushLeftOutLines(t + 999);
    EXPECT_TRUE(written.empty()) << "counted before its second ended";
    flushLeftOutLines(t + 1000);
    EXPECT_EQ(
        written,
        (std::vector<std::string>{"left out 48 more of: ERROR 2.5: recv failed with error 104\n"}));

    // A new second writes the line again; a count is told only once.
    written.clear();
    line("ERROR 2.5: recv failed with error 104\n", t + 1500);
    flushLeftOutLines(t + 5000);
    EXPECT_EQ(written, (std::vector<std::string>{"ERROR 2.5: recv failed with error 104\n"}));
}

}  // namespace
