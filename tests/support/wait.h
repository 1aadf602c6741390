#pragma once
// Polling for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace testsupport {

// Checks `condition` every 10 ms until it holds (true) or `timeoutMs` has
// passed (false). It is checked once more at the deadline.
template <typename Condition>
bool waitUntil(int timeoutMs, const Condition& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testsupport
