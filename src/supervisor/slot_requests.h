#pragma once
// Slot operations that callers on other threads ask for, run one after
// another in the order asked on a worker thread of the supervisor's own, so
// that no caller's thread waits through a restart's pauses unless it chooses
// to. A control code and a bounce therefore keep the order they came in.

enum class SlotAction { RestartSlot0, RestartSlot1, RestartBoth };

using SlotActionDone = void (*)(void* userData);

// Queues a restart of slot 0 for a client and returns at once; `done` is
// called on the worker thread once that restart has ended. A bounce asked
// while the last queued action is a restart of slot 0 that has not begun
// joins it: the end state is the same, and twenty bounces at once cost two
// restarts, not twenty. A bounce that finds no command line says so on
// standard output.
void requestBounce(SlotActionDone done, void* userData);

// Queues `action` behind everything asked before it and waits for its end.
void runSlotActionInOrder(SlotAction action);

// No queued action begins from now on: the service is stopping, and a
// restart must not launch a process that outlives it. An action already
// running ends first, since it holds processSlotLock.
void closeSlotActions();
