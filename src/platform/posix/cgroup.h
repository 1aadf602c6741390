#pragma once
// Control groups (cgroup v2) that hold the managed processes' trees, used
// when the service runs in a cgroup directory of its own that it may write
// (what systemd gives a unit with Delegate=yes). The service then moves
// itself into the leaf "service" beneath that directory and each slot's
// process into "slot<N>" beside it, so that a stop reaches every process a
// managed process ever started, a setsid daemon included.

#include <string>

// Chooses once, at the first call, whether control groups are used, and
// when they are moves the service into its leaf. True when they are in use;
// `detail` (on every call) says where (the directory), or why not.
bool setUpSlotCgroups(std::string* detail = nullptr);

// True when setUpSlotCgroups has chosen control groups; false before it has
// been called. Changes nothing.
bool slotCgroupsInUse();

// The path of the cgroup.procs file of slot `slot`'s control group, which is
// made when it does not exist yet. False, with the cause in `reason`, when
// it cannot be made or control groups are not in use.
bool prepareSlotCgroup(int slot, std::string& procsPath, std::string& reason);

// Sends `signal` to every process in slot `slot`'s control group.
void signalSlotCgroup(int slot, int signal);

// Kills every process in slot `slot`'s control group at once and waits a
// bounded time until the group is empty. False when it is still not empty.
bool killSlotCgroup(int slot);

// A managed process may move a process of its own out of its slot into the
// service's leaf or the directory above it (the same user may write their
// cgroup.procs). Sends `signal` to every process in either but the service
// itself. With SIGKILL it goes on, a bounded number of rounds, until
// neither holds another process: one that forks while it is killed leaves
// its child there.
void signalStrayProcesses(int signal);
