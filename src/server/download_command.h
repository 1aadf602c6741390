#pragma once
// The "download" command.

#include <optional>
#include <string>

#include "server/command_server.h"

// The parameters of one download request, as the client sent them.
struct DownloadParameters {
    std::string url;
    std::string compression;
    std::string sha1;
    std::optional<std::string> proxy;  // an empty value is still a proxy
};

// Reads the parameters on the request server's thread and, when all three
// required ones are there, queues the download (download_queue.h); without
// any one of them the client gets an empty reply.
void handleDownload(CommandContext* context, const char* bytes, int count, SocketOwner& connection);

// Runs one download to its end on the calling thread: transfer, digest,
// installation, the reply's lines on `connection` and one journal line.
// Only one runs at a time: the status stream's target, the progress
// throttle and the working directory are the process's own.
// After a success the package may still stand under its temporary name:
// its full path is returned, and the caller deletes it with
// removeKeptPackage (install.h) once the connection is closed, before the
// next download starts. Empty when nothing is left.
std::string runDownload(const CommandContext& context, const DownloadParameters& parameters,
                        SocketHandle connection);

// The download's one journal line: its url (credentials masked, cut) and
// how it ended, e.g. "COMPLETE" or its final ERROR line without CR LF.
void journalDownload(const DownloadParameters& parameters, const std::string& outcome,
                     const std::string& note = "");
