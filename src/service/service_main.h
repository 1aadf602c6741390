#pragma once
// Service start and the status record that the control handler shares.

#include "platform/service_manager.h"

extern ServiceStatus serviceStatus;
extern ServiceStatusHandle serviceStatusHandle;
extern char serviceName[512];

void serviceMain(int argc, char** argv);

// The end of a stop, once the dispatcher has returned: every client of a
// download gets its final line, and the download worker's clean-up ends,
// before the process does.
void finishServiceStop();
