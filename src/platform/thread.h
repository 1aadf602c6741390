#pragma once
// Threads that the service starts and never joins. Starting one can fail
// (a process or thread limit, no memory for a stack): the caller is told so
// and fails the one piece of work that needed the thread, instead of the
// whole service ending.

using ThreadFunction = void (*)(void* userData);

// Runs `run(userData)` on a new detached thread, with the calling thread's
// signal mask. False when no thread could be started; `error`, when given,
// then holds the system's error number (for the journal).
bool startThread(ThreadFunction run, void* userData, int* error = nullptr);

// The one pattern of the service's long-lived workers (the supervisor's,
// the download worker, the journal's flusher): a worker starts on its first
// need, under its owner's lock, and is never joined. True when it runs,
// started by this call or an earlier one; false, with `*started` still
// false, when it cannot be started now: the caller fails the one request
// that needed it, and the next need tries again.
inline bool startWorkerOnce(bool* started, ThreadFunction run, void* userData,
                            int* error = nullptr) {
    if (!*started) *started = startThread(run, userData, error);
    return *started;
}

// What the long-lived workers share with the rest of the service: made on
// first use and never destroyed, because a worker may still use it while
// the process's static destructors run at exit.
template <typename State>
State& lifetimeState() {
    static State* const state = new State;
    return *state;
}
