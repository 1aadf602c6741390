#include "server/download_command.h"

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

    PackageRequest request{};
    request.url = url->c_str();
    request.compression = compression->c_str();
    request.sha1 = sha1->c_str();
    request.proxy = proxy ? proxy->c_str() : nullptr;
    request.downloadDirectory = context->downloadDirectory;
    request.extractionDirectory = context->extractionDirectory;

    StatusStream stream;
    initStatusStream(stream, connection);
    installRequestedPackage(request, stream);
}
