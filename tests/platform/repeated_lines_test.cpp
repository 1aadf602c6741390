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

// Distinct lines, a flood of them: the budget lets a burst through, then
// about 20 a second, and one line a second tells how many it left out.
TEST(JournalBudget, AFloodOfDistinctLinesKeepsToTheBudgetAndTellsItsCount) {
    // Far from the other story's clock: the budget starts full.
    const int64_t t = 1000000000;
    written.clear();
    const std::string url(1000, 'u');
    auto failure = [&](int i) {
        return "download http://127.0.0.1/" + std::to_string(i) + url + ": ERROR 2.8\n";
    };
    for (int i = 0; i < 150; ++i) line(failure(i), t);
    EXPECT_EQ(written.size(), 100u) << "the burst is not 100 lines";
    flushLeftOutLines(t + 999);
    EXPECT_EQ(written.size(), 100u) << "counted before its second ended";
    flushLeftOutLines(t + 1000);
    ASSERT_EQ(written.size(), 101u);
    EXPECT_EQ(written.back(),
              "left out 50 lines over the journal's budget (20 a second, bursts of 100)\n");

    // 5,000 distinct failures in 6 s, then quiet: at most 512 KiB in all.
    written.clear();
    const int64_t start = t + 1000;
    for (int i = 0; i < 5000; ++i) line(failure(1000 + i), start + i * 6000 / 5000);
    for (int64_t at = start + 6000; at <= start + 10000; at += 500) flushLeftOutLines(at);
    size_t bytes = 0;
    unsigned long told = 0;
    size_t counts = 0;
    const std::string prefix = "left out ";
    for (const std::string& text : written) {
        bytes += text.size();
        if (text.rfind(prefix, 0) != 0) continue;
        told += std::stoul(text.substr(prefix.size()));
        ++counts;
    }
    EXPECT_LE(bytes, 512u * 1024) << written.size() << " lines";
    // What the first second left of the burst, 20 a second for 6 s, and
    // the count that follows the flood.
    EXPECT_LE(written.size(), 20u + 6 * 20 + 1);
    EXPECT_LE(counts, 7u) << "the count is told more than once a second";
    EXPECT_EQ(written.size() - counts + told, 5000u)
        << "every line is written or counted, the counts' own lines aside";
    EXPECT_EQ(written.back().rfind(prefix, 0), 0u) << "the last count was never told";
}

}  // namespace
