#include "service/bounce.h"

#include "supervisor/slot_requests.h"

void bounceProcess(int /*userData*/, BounceDone done, void* doneData) {
    // In turn with the control codes' restarts, on the supervisor's worker.
    requestBounce(done, doneData);
}
