#pragma once
// The service manager: the dispatcher that runs the service, delivers its
// control codes and takes its status reports. On Windows it is the system's
// service control manager; on POSIX a small dispatcher of the service's own
// that maps control signals onto control codes and reports onto sd_notify:
//   SIGTERM, SIGINT 1 (stop)     SIGTSTP 2 (pause)     SIGCONT 3 (continue)
//   SIGUSR1 128 (restart slot 0) SIGUSR2 129 (restart slot 1)
//   SIGHUP 255 (restart both)    SIGRTMIN: its sigqueue value, or 0 without one

#include <cstdint>

// Service states, with the service control manager's numbers.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServicePaused = 7;

// Control codes. 128 to 255 are the service's own; their low seven bits
// name the slot to restart, 127 both.
constexpr uint32_t kControlNone = 0;
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kControlRestartSlot0 = 128;
constexpr uint32_t kControlRestartSlot1 = 129;
constexpr uint32_t kControlRestartBothSlots = 255;
constexpr uint32_t kFirstCustomControl = 128;
constexpr uint32_t kLastCustomControl = 255;

// What the service reports it accepts: stop, pause and continue, shutdown.
constexpr uint32_t kAcceptStop = 0x1;
constexpr uint32_t kAcceptPauseContinue = 0x2;
constexpr uint32_t kAcceptShutdown = 0x4;
// Service types; the service reports both.
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceShareProcess = 0x20;

struct ServiceStatus {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint;
};

using ServiceMainFunction = void (*)(int argc, char** argv);
using ControlHandlerFunction = void (*)(uint32_t code);

// Opaque handle that registration yields; 0 means none.
using ServiceStatusHandle = uintptr_t;

// Runs `serviceMain` on a thread of its own and delivers control codes, one
// at a time, to the registered handler on another thread; returns once a
// report of the stopped state was made. POSIX: blocks the control signals
// first and delivers on the calling thread from the service's first status
// report on (codes sent earlier wait until then). Windows: the service
// control manager's dispatcher; outside the manager it fails at once (after
// the manager's own time-out) and returns false.
bool startServiceDispatcher(const char* serviceName, ServiceMainFunction serviceMain);

// Registers the handler that receives every control code; 0 when it cannot
// (POSIX: never; Windows: RegisterServiceCtrlHandlerA failed).
ServiceStatusHandle registerServiceControlHandler(const char* serviceName,
                                                  ControlHandlerFunction handler);

// Reports the record to the service manager. Windows: SetServiceStatus.
// POSIX: one sd_notify datagram for the record's state (nothing when
// NOTIFY_SOCKET is unset, nothing for a pending state):
// "READY=1\nSTATUS=running", "STATUS=paused" or "STOPPING=1\nSTATUS=stopped".
// While a status note is set, the running report says "STATUS=<note>" and the
// paused one "STATUS=paused; <note>", so that no report hides it.
bool setServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

// Sets the note that the state reports carry until it is cleared (an empty
// text clears it); nothing is sent here. Control bytes become blanks. Windows
// has no such field and keeps nothing.
void setServiceStatusNote(const char* text);

// A free status text for the service manager to show beside the state (POSIX:
// one sd_notify datagram "STATUS=<text>", nothing when NOTIFY_SOCKET is unset;
// Windows has no such field and does nothing). Control bytes in `text` are
// sent as blanks, so the text cannot add fields of its own. False when
// nothing was sent.
bool reportServiceStatusText(const char* text);
