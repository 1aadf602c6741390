#pragma once
// Control groups (cgroup v2) that hold the managed processes' trees, used
// when the service runs in a cgroup directory of its own that it may write
// (what systemd gives a unit with Delegate=yes). The service then moves
// itself into the leaf "service" beneath that directory and each slot's
// process into "slot<N>" beside it, so that a stop reaches every process a
// managed process ever started, a setsid daemon included.

#include <string>

// True when the control groups are in use; set up at the first call, which
// also fills `detail` (later calls too) with the directory, or with the
// reason why the service uses process groups instead.
bool slotCgroupsInUse(std::string* detail = nullptr);

// The path of the cgroup.procs file of slot `slot`'s control group, which is
// made when it does not exist yet. False, with the cause in `reason`, when
// it cannot be made.
bool prepareSlotCgroup(int slot, std::string& procsPath, std::string& reason);

// Sends `signal` to every process in slot `slot`'s control group.
void signalSlotCgroup(int slot, int signal);

// Kills every process in slot `slot`'s control group at once and waits a
// bounded time until the group is empty. False when it is still not empty.
bool killSlotCgroup(int slot);
