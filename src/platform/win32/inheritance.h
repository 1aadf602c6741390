#pragma once
// Keeping the service's handles out of its managed processes.
//
// Managed processes are created with inherited handles, and the C runtime
// and Winsock make inheritable handles. Every file and socket the service
// opens is therefore made non-inheritable right after it is created. A
// process launched by another thread between those two steps would still
// inherit it, so the two steps and a launch exclude each other: creators
// hold the guard shared (they may overlap), a launch holds it exclusively.

#include <windows.h>

#include <shared_mutex>

std::shared_mutex& handleCreationGuard();

// Clears HANDLE_FLAG_INHERIT; false when the system refused.
bool makeNonInheritable(HANDLE handle);
