#pragma once
// Slot operations that callers on other threads ask for, run one after
// another in the order asked on a worker thread of the supervisor's own, so
// that no caller's thread waits through a restart's pauses unless it chooses
// to. A control code and a bounce therefore keep the order they came in.
//
// The worker is started by the first request and then lives as long as the
// service: every launch of a managed process is made on it (the service's
// start hands its launch of slot 1 here too), because on Linux a managed
// process gets a parent-death signal that the kernel sends when the thread
// that launched it ends, not the process. When the worker cannot be started,
// the request that needed it fails with a journal line and its `done`; a
// later request tries again.

enum class SlotAction {
    StartSlot1,    // the service's start: slot 1 alone, nothing stopped
    RestartSlot0,  // control code 128, and every bounce
    RestartSlot1,  // control code 129
    RestartBoth,   // control code 255
};

using SlotActionDone = void (*)(void* userData);

// Queues a restart of slot 0 for a client and returns at once; `done` is
// called once that restart has ended (on the worker thread), or at once on
// the caller's thread when the bounce is refused: after closeSlotActions,
// or when the worker cannot be started. A bounce asked while the last
// queued action is a restart of slot 0 that has not begun joins it: the end
// state is the same, and twenty bounces at once cost two restarts, not
// twenty. A bounce that finds no command line says so on standard output.
void requestBounce(SlotActionDone done, void* userData);

// Queues `action` behind everything asked before it and waits for its end.
// False when it was refused, with a journal line (the actions are closed,
// or the worker cannot be started), or when the close came before its end.
bool runSlotActionInOrder(SlotAction action);

// No queued action begins from now on: the service is stopping, and a
// restart must not launch a process that outlives it. An action already
// running ends first, since it holds processSlotLock. Bounces still queued
// are told `done` here, on the caller's thread, without their restart.
void closeSlotActions();
