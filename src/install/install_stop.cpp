#include "install/install_stop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace {

std::atomic<bool> stopRequested{false};

// The stop and the placement meet here. A lifetimeState: the stop's wait
// may still be running while the process's static objects go.
struct PlacementGate {
    std::mutex lock;
    std::condition_variable ended;
    bool placing = false;
};

PlacementGate& gate() {
    return lifetimeState<PlacementGate>();
}

}  // namespace

void requestInstallStop() {
    // Set under the gate's lock, so that a placement either began before
    // the stop (and the stop waits for it) or sees the stop and never begins.
    std::lock_guard<std::mutex> held(gate().lock);
    stopRequested.store(true, std::memory_order_release);
}

bool installStopRequested() {
    return stopRequested.load(std::memory_order_acquire);
}

bool beginPlacement() {
    std::lock_guard<std::mutex> held(gate().lock);
    if (stopRequested.load(std::memory_order_acquire)) return false;
    gate().placing = true;
    return true;
}

void endPlacement() {
    {
        std::lock_guard<std::mutex> held(gate().lock);
        gate().placing = false;
    }
    gate().ended.notify_all();
}

bool waitForPlacement(int timeoutMs) {
    std::unique_lock<std::mutex> held(gate().lock);
    return gate().ended.wait_for(held, std::chrono::milliseconds(timeoutMs),
                                 [] { return !gate().placing; });
}
