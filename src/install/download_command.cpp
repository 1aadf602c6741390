#include "install/download_command.h"

#include <optional>
#include <string>

#include "install/install.h"
#include "install/status_stream.h"
#include "server/protocol.h"

void handleDownload(CommandContext* context, const char* bytes, int count,
                    SocketHandle connection) {
    size_t length = static_cast<size_t>(count);
    // Without any one of the three the client gets an empty reply.
    std::optional<std::string> url = findParameter(bytes, length, "url");
    if (!url) return;
    std::optional<std::string> compression = findParameter(bytes, length, "compression");
    if (!compression) return;
    std::optional<std::string> sha1 = findParameter(bytes, length, "sha1");
    if (!sha1) return;
    // An empty proxy value is still a proxy and is passed on as given.
    std::optional<std::string> proxy = findParameter(bytes, length, "proxy");

    StatusStream stream;
    initStatusStream(stream, connection);
    statusSink = emitStatus;
    statusTarget = &stream;

    bool ok = installPackage(url->c_str(), compression->c_str(), sha1->c_str(),
                             proxy ? proxy->c_str() : nullptr, context->downloadDirectory,
                             context->extractionDirectory);

    // Whatever the socket has not yet taken goes out now, after a success
    // only: after a failure the unsent bytes go with the connection.
    if (ok && stream.used > stream.sent) {
        sendAll(connection, stream.buffer.data() + stream.sent, stream.used - stream.sent, 0);
    }
    // The stream ends with this call; nothing may reach it afterwards.
    statusTarget = nullptr;
}
