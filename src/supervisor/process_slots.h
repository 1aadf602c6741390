#pragma once
// The two managed process slots.
//
// A slot is empty exactly when its process is 0. Processes are started,
// stopped and restarted only when a caller asks; nothing watches them.

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/process.h"

struct ProcessSlot {
    ProcessHandle process;  // holds no process while the slot is empty
    bool endReported;       // the process's end by itself has been told
};

// What a start did: a launch, nothing because the slot has no command line
// (or one too short to be real), or a launch that failed.
enum class SlotStart { Launched, NoCommandLine, Occupied, LaunchFailed };

// How a slot's settings are read: the value of `key` in `section`
// ("Process0", "Process1") cut to capacity - 1 bytes, empty when absent. The
// service hands in its configuration reader; it is called anew at every start.
using SlotSettingReader = std::string (*)(void* userData, const char* section, const char* key,
                                          size_t capacity);
void setSlotSettingReader(SlotSettingReader reader, void* userData);

constexpr int kProcessSlotCount = 2;

extern ProcessSlot processSlots[kProcessSlotCount];

// Serializes every slot operation. Re-entrant, so that a caller can hold it
// across a whole sequence of operations (a restart, a stop of both slots).
extern std::recursive_mutex processSlotLock;

// Empties both slots without touching any process (service start).
void clearProcessSlots();
// 1 when a process was launched, 0 otherwise; `outcome`, when given, says why.
// A failed launch is told on standard output with its cause.
int startProcessSlot(int index, SlotStart* outcome = nullptr);
void stopProcessSlot(int index);
int restartProcessSlot(int index, SlotStart* outcome = nullptr);

// From now on a managed process that ends by itself is told on standard
// output, once, with its exit status; it stays in its slot until the stop.
void watchProcessSlots();
