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
