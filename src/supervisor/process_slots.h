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
// (or one too short to be real) or already holds a process, a launch that
// failed, or (a restart only) nothing because the configuration exists but
// cannot be read, so that the running process was left alone.
enum class SlotStart { Launched, NoCommandLine, Occupied, LaunchFailed, ConfigUnreadable };

// How a slot's settings are read: the value of `key` in `section`
// ("Process0", "Process1") cut to capacity - 1 bytes into `value`, empty
// when absent. False when the configuration exists but cannot be read,
// with `problem` naming the file and the reason: an unreadable file is no
// empty one, and a restart then leaves the running process alone. The
// service hands in its configuration reader; it is called anew at every
// start.
using SlotSettingReader = bool (*)(void* userData, const char* section, const char* key,
                                   size_t capacity, std::string* value, std::string* problem);
void setSlotSettingReader(SlotSettingReader reader, void* userData);

constexpr int kProcessSlotCount = 2;

extern ProcessSlot processSlots[kProcessSlotCount];

// Serializes every slot operation. Re-entrant, so that a caller can hold it
// across a whole sequence of operations (a restart, a stop of both slots).
extern std::recursive_mutex processSlotLock;

// Empties both slots without touching any process (service start).
void clearProcessSlots();
// 1 when a process was launched, 0 otherwise; `outcome`, when given, says
// why. A failed launch is told on standard output with its cause. A launch
// holds the lock through a pause of a second, the new process's time to come
// up. A configuration that cannot be read gives the defaults here (no
// command line): the service's start goes on without the process. Every
// launch must be made on a thread that lives as long as the service (the
// supervisor's worker, see slot_requests.h): on Linux a managed process is
// killed when the thread that launched it ends.
int startProcessSlot(int index, SlotStart* outcome = nullptr);
// Stops the slot's process and everything its container holds (a daemon
// that moved itself out of its control group into the service's own
// included). A stop of an empty slot returns at once.
void stopProcessSlot(int index);
// Reads the slot's settings first: when the configuration cannot be read,
// the running process is left alone and that is told on standard output
// (outcome ConfigUnreadable); else a stop and a start with those settings.
int restartProcessSlot(int index, SlotStart* outcome = nullptr);
// Both processes down (slot 1 first), then both up again (slot 0 first),
// as one unit under the lock; both slots' settings are read first, and a
// configuration that cannot be read leaves both processes alone.
void restartBothProcessSlots();

// From now on a managed process that ends by itself is told on standard
// output, once, with its exit status; it stays in its slot until the stop.
void watchProcessSlots();
