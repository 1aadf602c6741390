#pragma once
// The command layer: framing, dispatch and the command handlers.

#include <cstdint>

#include "platform/socket.h"
#include "protocol/protocol.h"
#include "server/request_server.h"
#include "transfer/download.h"

// Told once the restart that a bounce asked for has ended.
using BounceDone = void (*)(void* doneData);
// Asks for a restart of managed process slot 0 and returns without waiting
// for it; `done` is then called with `doneData`, on whatever thread ran the
// restart.
using BounceFunction = void (*)(int userData, BounceDone done, void* doneData);
using EngineVersionFunction = const char* (*)(int userData);
using ModelVersionFunction = const char* (*)(int userData, const char* languageCode);

// What the service hears of the server's state: the listener is up (again),
// or it could not be had and another attempt follows in kListenRetryMs.
struct CommandServerEvents {
    void (*onListening)(void* userData) = nullptr;
    void (*onNotListening)(void* userData, const RequestServerFailure& failure) = nullptr;
    void* userData = nullptr;
};

struct CommandContext {
    const char* downloadDirectory;
    const char* extractionDirectory;
    BounceFunction bounceProcess;
    EngineVersionFunction engineVersion;
    ModelVersionFunction modelVersion;
    int32_t userData;
    const CommandServerEvents* events = nullptr;
    int downloadConnections = kDefaultDownloadConnections;
};

// Serves for ever. Without `events` a set-up failure ends it (it returns 1);
// with them it tells each failure and tries again until it can listen.
int runCommandServer(const char* downloadDirectory, const char* extractionDirectory,
                     BounceFunction bounceProcess, EngineVersionFunction engineVersion,
                     ModelVersionFunction modelVersion, int32_t userData,
                     const CommandServerEvents* events = nullptr,
                     int downloadConnections = kDefaultDownloadConnections);

bool isLoopbackPeer(void* context, const PeerAddress& peer);
bool handleRequest(void* context, const char* bytes, int count, SocketOwner& connection);

// The short commands answer on the request server's thread; a bounce and a
// download take the connection and finish elsewhere.
void handleBounce(CommandContext* context, const char* bytes, int count, SocketOwner& connection);
void handleEngineVersion(CommandContext* context, const char* bytes, int count,
                         SocketOwner& connection);
void handleModelVersion(CommandContext* context, const char* bytes, int count,
                        SocketOwner& connection);
