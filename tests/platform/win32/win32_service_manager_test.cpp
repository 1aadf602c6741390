// Started outside the service control manager, the dispatcher fails and
// the service's entry point is never called.

#include <windows.h>

#include <atomic>

#include "platform/service_manager.h"
#include "win32_test_support.h"

namespace {

std::atomic<bool> serviceMainRan{false};

void recordingServiceMain(int, char**) {
    serviceMainRan.store(true);
}

TEST(ServiceDispatcher, FailsOutsideTheServiceManager) {
    EXPECT_FALSE(startServiceDispatcher("VornickController", recordingServiceMain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_FALSE(serviceMainRan.load());
}

}  // namespace
