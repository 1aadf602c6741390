#include "server/command_server.h"

#include <cstring>
#include <string>

#include "protocol/request_text.h"
#include "server/download_command.h"

namespace {

using CommandHandler = void (*)(CommandContext*, const char*, int, SocketOwner&);

struct Command {
    const char* word;
    CommandHandler handler;
};

// Compared in this order, each over the word's own length only: the command
// word is a prefix, and the first that matches wins.
const Command kCommands[] = {
    {kBounceCommand, handleBounce},
    {kEngineVersionCommand, handleEngineVersion},
    {kModelVersionCommand, handleModelVersion},
    {kDownloadCommand, handleDownload},
};

// The reply and its end marker in one send, so that a client never sees a
// reply without its end nor pays for a second segment.
void sendReply(SocketHandle connection, const char* text) {
    std::string reply(text);
    reply += kEndOfMessage;
    sendAll(connection, reply.data(), static_cast<int>(reply.size()), 0);
}

void closeBounceConnection(void* doneData) {
    delete static_cast<SocketOwner*>(doneData);
}

void tellListening(void* context, uint16_t /*port*/) {
    const CommandServerEvents* events = static_cast<CommandContext*>(context)->events;
    if (events->onListening != nullptr) events->onListening(events->userData);
}

void tellNotListening(void* context, const RequestServerFailure& failure) {
    const CommandServerEvents* events = static_cast<CommandContext*>(context)->events;
    if (events->onNotListening != nullptr) events->onNotListening(events->userData, failure);
}

}  // namespace

int runCommandServer(const char* downloadDirectory, const char* extractionDirectory,
                     BounceFunction bounceProcess, EngineVersionFunction engineVersion,
                     ModelVersionFunction modelVersion, int32_t userData,
                     const CommandServerEvents* events, int downloadConnections) {
    // Lives as long as the process: a download or a bounce handed on to
    // another thread may still use it after the server has returned.
    auto* context = new CommandContext{downloadDirectory,
                                       extractionDirectory,
                                       bounceProcess,
                                       engineVersion,
                                       modelVersion,
                                       userData,
                                       events,
                                       downloadConnections};
    RequestServerSettings settings;
    if (events != nullptr) {
        settings.listenRetryMs = kListenRetryMs;
        settings.onListening = tellListening;
        settings.onNotListening = tellNotListening;
    }
    return runRequestServerWith(settings, 0, kCommandPort, isLoopbackPeer, handleRequest, context);
}

bool isLoopbackPeer(void* /*context*/, const PeerAddress& peer) {
    return peer.address == loopbackAddress();
}

bool handleRequest(void* context, const char* bytes, int count, SocketOwner& connection) {
    if (!requestIsComplete(bytes, static_cast<size_t>(count))) {
        return false;
    }
    auto* commandContext = static_cast<CommandContext*>(context);
    for (const Command& command : kCommands) {
        const size_t length = std::strlen(command.word);
        if (static_cast<size_t>(count) >= length && std::memcmp(bytes, command.word, length) == 0) {
            command.handler(commandContext, bytes, count, connection);
            break;
        }
    }
    return true;
}

void handleBounce(CommandContext* context, const char* /*bytes*/, int /*count*/,
                  SocketOwner& connection) {
    // The reply is on its way before the restart begins; the connection is
    // closed only once the restart, with its pauses, has ended, so a client
    // may wait for the close. The restart runs on the supervisor's side.
    sendReply(connection.get(), kBounceReply);
    auto* kept = new SocketOwner(connection.release());
    context->bounceProcess(context->userData, closeBounceConnection, kept);
}

void handleEngineVersion(CommandContext* context, const char* /*bytes*/, int /*count*/,
                         SocketOwner& connection) {
    sendReply(connection.get(), context->engineVersion(context->userData));
}

void handleModelVersion(CommandContext* context, const char* bytes, int count,
                        SocketOwner& connection) {
    std::optional<std::string> languageCode =
        findParameter(bytes, static_cast<size_t>(count), kLanguageCodeParameter);
    const char* version = kNoVersion;
    if (languageCode) {
        version = context->modelVersion(context->userData, languageCode->c_str());
    }
    sendReply(connection.get(), version);
}
