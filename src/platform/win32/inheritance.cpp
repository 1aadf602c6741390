/*
 * Holds one process-wide lock, built at its first use, and clears a handle's inherit flag.
 */
#include "platform/win32/inheritance.h"

std::shared_mutex& handleCreationGuard() {
    static std::shared_mutex guard;
    return guard;
}

bool makeNonInheritable(HANDLE handle) {
    return SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0) != 0;
}
