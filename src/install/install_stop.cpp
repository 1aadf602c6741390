#include "install/install_stop.h"

#include <atomic>

namespace {

std::atomic<bool> stopRequested{false};

}  // namespace

void requestInstallStop() {
    stopRequested.store(true, std::memory_order_release);
}

bool installStopRequested() {
    return stopRequested.load(std::memory_order_acquire);
}
