#pragma once
// The two managed process slots.
//
// A slot is empty exactly when its process is 0. Processes are started,
// stopped and restarted only when a caller asks; nothing watches them.

#include <mutex>

#include "platform/process.h"

struct ProcessSlot {
    ProcessId process;
};

constexpr int kProcessSlotCount = 2;

extern ProcessSlot processSlots[kProcessSlotCount];

// Serializes every slot operation. Re-entrant, so that a caller can hold it
// across a whole sequence of operations (a restart, a stop of both slots).
extern std::recursive_mutex processSlotLock;

// Empties both slots without touching any process (service start).
void clearProcessSlots();
// 1 when a process was launched, 0 otherwise.
int startProcessSlot(int index);
void stopProcessSlot(int index);
int restartProcessSlot(int index);
