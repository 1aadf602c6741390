#pragma once
// The "download" command.

#include "server/command_server.h"

void handleDownload(CommandContext* context, const char* bytes, int count, SocketHandle connection);
