#include "platform/repeated_lines.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

namespace {

constexpr int64_t kWindowMs = 1000;
// Distinct texts remembered at once; a text pushed out starts afresh.
constexpr size_t kRememberedTexts = 16;

struct RecentLine {
    std::string text;
    int64_t windowStart = 0;
    int written = 0;
    unsigned long leftOut = 0;
    int64_t lastSeen = 0;
};

// A lifetimeState: the flush thread may still run while static
// destructors do.
struct Limiter {
    std::mutex mutex;
    // The budget: tokens, the time they were last counted up, and the
    // lines left out since its count was last told.
    double tokens = kJournalBurstLines;
    int64_t refilledAt = -1;
    unsigned long overBudget = 0;
    int64_t overBudgetSince = 0;
    std::condition_variable leftOutWaiting;
    std::vector<RecentLine> recent;
    LineWriter writer = nullptr;
    bool flusherStarted = false;
};

Limiter& limiter() {
    return lifetimeState<Limiter>();
}

// Called with the mutex held.
bool takeToken(Limiter& l, int64_t nowMs) {
    if (l.refilledAt >= 0 && nowMs > l.refilledAt) {
        l.tokens = std::min<double>(
            kJournalBurstLines,
            l.tokens + static_cast<double>(nowMs - l.refilledAt) * kJournalLinesPerSecond / 1000.0);
    }
    if (l.refilledAt < nowMs) l.refilledAt = nowMs;
    if (l.tokens < 1) return false;
    l.tokens -= 1;
    return true;
}

// Called with the mutex held. Tells the budget's count once its second has
// passed and a token allows it.
void writeBudgetCount(Limiter& l, int64_t nowMs) {
    if (l.overBudget == 0 || l.writer == nullptr || nowMs - l.overBudgetSince < kWindowMs) return;
    if (!takeToken(l, nowMs)) return;
    std::string line = "left out " + std::to_string(l.overBudget) +
                       " lines over the journal's budget (" +
                       std::to_string(kJournalLinesPerSecond) + " a second, bursts of " +
                       std::to_string(kJournalBurstLines) + ")\n";
    l.overBudget = 0;
    l.writer(line.data(), line.size());
}

// Called with the mutex held. Every line goes out through here: written
// while the budget allows, counted otherwise. True when it was counted.
bool writeBudgeted(Limiter& l, const char* line, size_t length, LineWriter write, int64_t nowMs) {
    writeBudgetCount(l, nowMs);
    if (takeToken(l, nowMs)) {
        write(line, length);
        return false;
    }
    if (l.overBudget++ == 0) l.overBudgetSince = nowMs;
    return true;
}

// Called with the mutex held.
void writeLeftOut(Limiter& l, RecentLine& entry, int64_t nowMs) {
    if (entry.leftOut == 0 || l.writer == nullptr) return;
    std::string text = entry.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string line = "left out " + std::to_string(entry.leftOut) + " more of: " + text + "\n";
    entry.leftOut = 0;
    writeBudgeted(l, line.data(), line.size(), l.writer, nowMs);
}

// Called with the mutex held.
bool flushEnded(Limiter& l, int64_t nowMs) {
    bool waiting = false;
    for (RecentLine& entry : l.recent) {
        if (entry.leftOut == 0) continue;
        if (nowMs - entry.windowStart >= kWindowMs) {
            writeLeftOut(l, entry, nowMs);
        } else {
            waiting = true;
        }
    }
    writeBudgetCount(l, nowMs);
    return waiting || l.overBudget != 0;
}

void flusherLoop(void* /*userData*/) {
    Limiter& l = limiter();
    std::unique_lock<std::mutex> lock(l.mutex);
    for (;;) {
        l.leftOutWaiting.wait_for(lock, std::chrono::milliseconds(kWindowMs / 2));
        flushEnded(l, monotonicMilliseconds());
    }
}

// Returns true when something is left out and waits for its count.
bool decide(Limiter& l, const char* line, size_t length, LineWriter write, int64_t nowMs) {
    l.writer = write;
    bool waiting = flushEnded(l, nowMs);
    std::string_view text(line, length);
    RecentLine* entry = nullptr;
    for (RecentLine& candidate : l.recent) {
        if (candidate.text == text) entry = &candidate;
    }
    if (entry == nullptr) {
        if (l.recent.size() >= kRememberedTexts) {
            // The text seen least recently makes room, its count told first.
            size_t oldest = 0;
            for (size_t i = 1; i < l.recent.size(); ++i) {
                if (l.recent[i].lastSeen < l.recent[oldest].lastSeen) oldest = i;
            }
            writeLeftOut(l, l.recent[oldest], nowMs);
            l.recent.erase(l.recent.begin() + static_cast<long>(oldest));
        }
        l.recent.push_back(RecentLine{std::string(text), nowMs, 0, 0, nowMs});
        entry = &l.recent.back();
    }
    entry->lastSeen = nowMs;
    if (nowMs - entry->windowStart >= kWindowMs) {
        entry->windowStart = nowMs;
        entry->written = 0;
    }
    if (entry->written < kRepeatsPerSecond) {
        ++entry->written;
        return writeBudgeted(l, line, length, write, nowMs) || waiting;
    }
    ++entry->leftOut;
    return true;
}

}  // namespace

void writeLimitedLineAt(const char* line, size_t length, LineWriter write, int64_t nowMs) {
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    decide(l, line, length, write, nowMs);
}

void flushLeftOutLines(int64_t nowMs) {
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    flushEnded(l, nowMs);
}

void writeLimitedLine(const char* line, size_t length, LineWriter write) {
    Limiter& l = limiter();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (decide(l, line, length, write, monotonicMilliseconds()) && !l.flusherStarted) {
        // Only once something is held back: a service that never repeats
        // itself runs no extra thread. Without one, the counts are told
        // with the next line written instead of on their own.
        startWorkerOnce(&l.flusherStarted, flusherLoop, nullptr);
    }
}
