#include "service/control_handler.h"

#include <mutex>

#include "install/install_stop.h"
#include "platform/console.h"
#include "platform/service_manager.h"
#include "service/service_main.h"
#include "supervisor/process_slots.h"
#include "supervisor/slot_requests.h"

// Control codes:
//   0, 4, 6..127, 130..254, 256 and above   nothing but the report
//   1 stop, 5 shutdown   state stopped; stop slot 1, then slot 0
//   2 pause              state paused (nothing else pauses)
//   3 continue           state running
//   128, 129             restart slot 0, slot 1
//   255                  stop slot 1, stop slot 0, start slot 0, start slot 1
//
// Each restart code's slot sequence runs on the supervisor's worker in turn
// with the bounces that clients ask for, under processSlotLock as one unit:
// a bounce asked before a code runs before it, one asked after runs after.
// A restart reads the slots' settings before it stops anything: while the
// configuration exists but cannot be read, it leaves the running processes
// alone and says so (the stop does not read it and always stops them).
// The handler waits for its sequence to end. The one status report comes
// after the slot actions: no pending state is reported, and a stopped report
// means both processes are gone.
namespace {

constexpr uint32_t kRestartBothSlots = kControlRestartBothSlots & 0x7f;

// How long a stop waits for a placement in progress: renames and directory
// flushes only, so far less is needed even on a slow disk.
constexpr int kPlacementWaitMs = 30000;

void runSlotActions(uint32_t code) {
    if (code == kControlStop || code == kControlShutdown) {
        // The stop asked above ends an installation at once, unless it is
        // placing files: that is finished or undone first, so the model is
        // never left torn.
        waitForPlacement(kPlacementWaitMs);
        // Taken for good: the process ends right after the stopped report,
        // and a bounce waiting for the lock must not launch a process that
        // would outlive the service.
        closeSlotActions();
        processSlotLock.lock();
        stopProcessSlot(1);
        stopProcessSlot(0);
        return;
    }
    if (code < kFirstCustomControl || code > kLastCustomControl) return;
    uint32_t n = code & 0x7f;
    if (n == 0) {
        runSlotActionInOrder(SlotAction::RestartSlot0);
    } else if (n == 1) {
        runSlotActionInOrder(SlotAction::RestartSlot1);
    } else if (n == kRestartBothSlots) {
        runSlotActionInOrder(SlotAction::RestartBoth);
    }
}

}  // namespace

void serviceControlHandler(uint32_t code) {
    printLine("control code %u received\n", static_cast<unsigned>(code));
    if (code == kControlStop || code == kControlShutdown) {
        // A transfer in progress ends within a second instead of holding the stop.
        requestInstallStop();
        serviceStatus.win32ExitCode = 0;
        serviceStatus.currentState = kServiceStopped;
        serviceStatus.checkPoint = 0;
        serviceStatus.waitHint = 0;
    } else if (code == kControlPause) {
        serviceStatus.currentState = kServicePaused;
    } else if (code == kControlContinue) {
        serviceStatus.currentState = kServiceRunning;
    }
    runSlotActions(code);
    setServiceStatus(serviceStatusHandle, serviceStatus);
}
