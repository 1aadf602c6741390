#pragma once
// The command layer: framing, dispatch and the command handlers.

#include <cstdint>

#include "platform/socket.h"
#include "protocol/protocol.h"
#include "server/request_server.h"

using BounceFunction = int (*)(int userData);
using EngineVersionFunction = const char* (*)(int userData);
using ModelVersionFunction = const char* (*)(int userData, const char* languageCode);

struct CommandContext {
    const char* downloadDirectory;
    const char* extractionDirectory;
    BounceFunction bounceProcess;
    EngineVersionFunction engineVersion;
    ModelVersionFunction modelVersion;
    int32_t userData;
};

// Returns 1 when the server cannot start, with the reason in `failure` when
// one is given; otherwise serves for ever.
int runCommandServer(const char* downloadDirectory, const char* extractionDirectory,
                     BounceFunction bounceProcess, EngineVersionFunction engineVersion,
                     ModelVersionFunction modelVersion, int32_t userData,
                     RequestServerFailure* failure = nullptr);

bool isLoopbackPeer(void* context, const PeerAddress& peer);
bool handleRequest(void* context, const char* bytes, int count, SocketHandle connection);

void handleBounce(CommandContext* context, const char* bytes, int count, SocketHandle connection);
void handleEngineVersion(CommandContext* context, const char* bytes, int count,
                         SocketHandle connection);
void handleModelVersion(CommandContext* context, const char* bytes, int count,
                        SocketHandle connection);
