#pragma once
// Service start and the status record that the control handler shares.

#include "platform/service_manager.h"

extern ServiceStatus serviceStatus;
extern ServiceStatusHandle serviceStatusHandle;
extern char serviceName[512];

void serviceMain(int argc, char** argv);
