#include "supervisor/slot_requests.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/console.h"
#include "platform/thread.h"
#include "supervisor/process_slots.h"

namespace {

struct Waiter {
    SlotActionDone done;
    void* userData;
};

struct Job {
    SlotAction action;
    bool begun = false;
    bool ended = false;
    bool forBounce = false;       // started by a client, not by a control code
    std::vector<Waiter> waiters;  // told on the worker thread at the end
};

// The worker thread runs for the life of the process and may still wait
// here while static destructors run: a lifetimeState.
struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;  // the first is running or next
    bool closed = false;
    bool workerStarted = false;
};

Queue& queue() {
    return lifetimeState<Queue>();
}

void tellWaiters(const std::vector<Waiter>& waiters) {
    for (const Waiter& waiter : waiters) {
        if (waiter.done != nullptr) waiter.done(waiter.userData);
    }
}

void runAction(const Job& job) {
    switch (job.action) {
        case SlotAction::StartSlot1:
            startProcessSlot(1);
            break;
        case SlotAction::RestartSlot0:
        case SlotAction::RestartSlot1: {
            int index = job.action == SlotAction::RestartSlot0 ? 0 : 1;
            SlotStart outcome = SlotStart::Launched;
            restartProcessSlot(index, &outcome);  // holds the lock across both steps
            if (job.forBounce && outcome == SlotStart::NoCommandLine) {
                printLine("bounce: Process0 has no command line; nothing was started\n");
            }
            break;
        }
        case SlotAction::RestartBoth:
            restartBothProcessSlots();
            break;
    }
}

// The worker never returns: it is the thread that launches every managed
// process, and on Linux each of them dies with the thread that launched it.
void workerLoop(void* /*userData*/) {
    Queue& q = queue();
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            q.changed.wait(lock, [&] { return !q.closed && !q.jobs.empty(); });
            job = q.jobs.front();
            job->begun = true;
        }
        runAction(*job);
        std::vector<Waiter> waiters;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            q.jobs.pop_front();
            job->ended = true;
            waiters.swap(job->waiters);
        }
        q.changed.notify_all();
        tellWaiters(waiters);
    }
}

// Called with the queue's mutex held. False, with a journal line naming
// `request`, when the worker is not running and cannot be started.
bool workerRunning(Queue& q, const char* request) {
    if (startWorkerOnce(&q.workerStarted, workerLoop, nullptr)) return true;
    printLine("%s failed: the supervisor's worker thread cannot be started\n", request);
    return false;
}

const char* describeAction(SlotAction action) {
    switch (action) {
        case SlotAction::StartSlot1:
            return "the start of Process1";
        case SlotAction::RestartSlot0:
            return "the restart of Process0";
        case SlotAction::RestartSlot1:
            return "the restart of Process1";
        case SlotAction::RestartBoth:
            return "the restart of both processes";
    }
    return "a slot action";
}

// Called with the queue's mutex held. False when the bounce is refused.
bool queueBounce(Queue& q, SlotActionDone done, void* userData) {
    if (q.closed) {
        printLine("bounce refused: the service is stopping\n");
        return false;
    }
    if (!workerRunning(q, "bounce")) return false;
    if (!q.jobs.empty()) {
        Job& last = *q.jobs.back();
        if (last.action == SlotAction::RestartSlot0 && !last.begun) {
            last.forBounce = true;
            last.waiters.push_back(Waiter{done, userData});
            return true;
        }
    }
    auto job = std::make_shared<Job>();
    job->action = SlotAction::RestartSlot0;
    job->forBounce = true;
    job->waiters.push_back(Waiter{done, userData});
    q.jobs.push_back(std::move(job));
    return true;
}

}  // namespace

void requestBounce(SlotActionDone done, void* userData) {
    Queue& q = queue();
    bool queued;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        queued = queueBounce(q, done, userData);
    }
    if (queued) {
        q.changed.notify_all();
    } else {
        tellWaiters({Waiter{done, userData}});
    }
}

bool runSlotActionInOrder(SlotAction action) {
    Queue& q = queue();
    auto job = std::make_shared<Job>();
    job->action = action;
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.closed) {
        printLine("%s refused: the service is stopping\n", describeAction(action));
        return false;
    }
    if (!workerRunning(q, describeAction(action))) return false;
    q.jobs.push_back(job);
    q.changed.notify_all();
    q.changed.wait(lock, [&] { return job->ended || q.closed; });
    return job->ended;
}

void closeSlotActions() {
    Queue& q = queue();
    std::vector<Waiter> refused;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.closed = true;
        // The job that has begun ends and tells its own waiters; the rest
        // never begin.
        while (!q.jobs.empty() && !q.jobs.back()->begun) {
            std::vector<Waiter>& waiters = q.jobs.back()->waiters;
            refused.insert(refused.end(), waiters.begin(), waiters.end());
            q.jobs.pop_back();
        }
    }
    q.changed.notify_all();
    tellWaiters(refused);
}
