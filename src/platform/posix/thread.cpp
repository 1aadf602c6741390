#include "platform/thread.h"

#include <pthread.h>

namespace {

struct ThreadStart {
    ThreadFunction run;
    void* userData;
};

void* threadEntry(void* start) {
    ThreadStart what = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    what.run(what.userData);
    return nullptr;
}

}  // namespace

bool startThread(ThreadFunction run, void* userData, int* error) {
    pthread_attr_t attributes;
    int result = pthread_attr_init(&attributes);
    if (result == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        auto* start = new ThreadStart{run, userData};
        pthread_t thread;
        result = pthread_create(&thread, &attributes, threadEntry, start);
        if (result != 0) delete start;
        pthread_attr_destroy(&attributes);
    }
    if (result != 0 && error != nullptr) *error = result;
    return result == 0;
}
