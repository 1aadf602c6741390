/*
 * Runs slot restarts one at a time, in the order they were asked for, on a single detached worker
 * thread that the first request starts. Client bounces return at once and are told of the end
 * through a callback, while control codes block until their job has ended or the queue is closed.
 * Both kinds share one queue, whose mutex guards the jobs and the flags. That mutex is never held
 * during a restart, so requests can still be queued while processes stop and start.
 */
#include "supervisor/slot_requests.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/console.h"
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

// Allocated once and never freed: the worker thread runs for the life of
// the process and may still wait here while static destructors run.
struct Queue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> jobs;  // the first is running or next
    bool closed = false;
    bool workerStarted = false;
};

Queue& queue() {
    static Queue* instance = new Queue;
    return *instance;
}

void runAction(const Job& job) {
    switch (job.action) {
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
        case SlotAction::RestartBoth: {
            // Both processes are down before either starts again.
            std::lock_guard<std::recursive_mutex> lock(processSlotLock);
            stopProcessSlot(1);
            stopProcessSlot(0);
            startProcessSlot(0);
            startProcessSlot(1);
            break;
        }
    }
}

void workerLoop() {
    Queue& q = queue();
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(q.mutex);
            // Closing is final, since nothing resets the flag: a job already begun runs to its
            // end, but those still queued never begin.
            q.changed.wait(lock, [&] { return !q.closed && !q.jobs.empty(); });
            job = q.jobs.front();
            job->begun = true;
        }
        runAction(*job);
        std::vector<Waiter> waiters;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            // The job stayed at the front while it ran, and others only push at the back, so this
            // removes that same job.
            q.jobs.pop_front();
            job->ended = true;
            waiters.swap(job->waiters);
        }
        q.changed.notify_all();
        // Called without the mutex, so a callback may itself ask for another bounce.
        for (const Waiter& waiter : waiters) {
            if (waiter.done != nullptr) waiter.done(waiter.userData);
        }
    }
}

// Called with the queue's mutex held.
void startWorkerOnce(Queue& q) {
    if (q.workerStarted) return;
    q.workerStarted = true;
    std::thread(workerLoop).detach();
}

}  // namespace

void requestBounce(SlotActionDone done, void* userData) {
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        startWorkerOnce(q);
        if (!q.jobs.empty()) {
            Job& last = *q.jobs.back();
            // Only a job not yet begun can be shared, as a begun one may already have launched its
            // process. With one restart running, bounces A and B give one more restart: A queues
            // it, B joins it, and both are told at its end.
            if (last.action == SlotAction::RestartSlot0 && !last.begun) {
                last.forBounce = true;
                last.waiters.push_back(Waiter{done, userData});
                return;
            }
        }
        auto job = std::make_shared<Job>();
        job->action = SlotAction::RestartSlot0;
        job->forBounce = true;
        job->waiters.push_back(Waiter{done, userData});
        q.jobs.push_back(std::move(job));
    }
    q.changed.notify_all();
}

// Must not be called from a waiter's callback: the worker would wait for a job that only it can
// run.
void runSlotActionInOrder(SlotAction action) {
    Queue& q = queue();
    auto job = std::make_shared<Job>();
    job->action = action;
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.closed) return;
    startWorkerOnce(q);
    q.jobs.push_back(job);
    q.changed.notify_all();
    q.changed.wait(lock, [&] { return job->ended || q.closed; });
}

void closeSlotActions() {
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.closed = true;
    }
    q.changed.notify_all();
}
