#pragma once
// The command server's bounce, handed to the supervisor.

#include "server/command_server.h"

// Asks for a restart of slot 0 and returns at once; `done` follows its end,
// or its refusal (the service is stopping, or the supervisor's worker
// cannot be started).
void bounceProcess(int userData, BounceDone done, void* doneData);
