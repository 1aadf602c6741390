#pragma once
// Downloads run one at a time, in the order asked, on a worker thread of
// their own, so that the request server goes on answering the other
// commands while a package is fetched and installed.

#include "server/download_command.h"

// Takes the connection and queues the download behind those asked before.
// A client whose download must wait is told at once with a first progress
// line, so that it knows the service has its request.
void queueDownload(CommandContext* context, DownloadParameters parameters, SocketOwner& connection);
