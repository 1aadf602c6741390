#pragma once
// The two managed process slots.
//
// A slot is in one of three states:
//   Empty     no process; a start may launch one.
//   Running   a launched process that has not been seen to end.
//   Ended     the process ended by itself and its end has been told on
//             standard output; it is not reaped yet, so its id still names
//             it and a stop can signal it harmlessly.
// Starts, stops and restarts happen only when a caller asks (service start,
// a control code, a bounce); nothing restarts a process that ends by
// itself. The platform's watch of ended processes moves Running to Ended;
// a stop moves Running or Ended to Empty; a launch moves Empty to Running.

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/process.h"

enum class SlotState { Empty, Running, Ended };

struct ProcessSlot {
    ProcessHandle process;  // holds no process exactly while the state is Empty
    SlotState state;
};

// What a start did: a launch, nothing because the slot has no command line
// (or one too short to be real) or already holds a process, or a launch
// that failed.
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
// A failed launch is told on standard output with its cause. A launch holds
// the lock through a pause of a second, the new process's time to come up.
int startProcessSlot(int index, SlotStart* outcome = nullptr);
void stopProcessSlot(int index);
int restartProcessSlot(int index, SlotStart* outcome = nullptr);

// From now on a managed process that ends by itself is told on standard
// output, once, with its exit status; it stays in its slot until the stop.
void watchProcessSlots();
