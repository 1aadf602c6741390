// The service control manager's status record has no free text: the
// numbered line on standard output is all there is.
#include "platform/service_manager.h"

bool reportServiceStatusText(const char* /*text*/) {
    return false;
}
