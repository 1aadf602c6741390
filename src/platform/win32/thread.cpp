#include <windows.h>

#include <process.h>

#include "platform/thread.h"

namespace {

struct ThreadStart {
    ThreadFunction run;
    void* userData;
};

unsigned __stdcall threadEntry(void* start) {
    ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    what.run(what.userData);
    return 0;
}

}  // namespace

bool startThread(ThreadFunction run, void* userData, int* error) {
    auto* start = new ThreadStart{run, userData};
    // _beginthreadex rather than CreateThread: the thread uses the C runtime.
    uintptr_t thread = _beginthreadex(nullptr, 0, threadEntry, start, 0, nullptr);
    if (thread == 0) {
        if (error != nullptr) *error = static_cast<int>(GetLastError());
        delete start;
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}
