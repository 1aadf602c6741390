#include "server/download_command.h"

#include <algorithm>
#include <optional>
#include <string>

#include "install/install.h"
#include "platform/console.h"
#include "protocol/line_text.h"
#include "protocol/protocol.h"
#include "protocol/reply_lines.h"
#include "protocol/request_text.h"
#include "protocol/status_stream.h"
#include "server/download_queue.h"
#include "transfer/download.h"

namespace {

// The last "ERROR" line the stream holds, without its CR LF.
std::string lastErrorLine(const StatusStream& stream) {
    std::string text(stream.buffer.data(), static_cast<size_t>(stream.used));
    std::string found = "failed without an ERROR line";
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find("\r\n", start), text.size());
        std::string line = text.substr(start, end - start);
        if (isErrorLine(line)) found = line;
        start = end + 2;
    }
    return found;
}

}  // namespace

void handleDownload(CommandContext* context, const char* bytes, int count,
                    SocketOwner& connection) {
    size_t length = static_cast<size_t>(count);
    // Without any one of the three the client gets an empty reply.
    std::optional<std::string> url = findParameter(bytes, length, kUrlParameter);
    if (!url) return;
    std::optional<std::string> compression = findParameter(bytes, length, kCompressionParameter);
    if (!compression) return;
    std::optional<std::string> sha1 = findParameter(bytes, length, kSha1Parameter);
    if (!sha1) return;
    DownloadParameters parameters;
    parameters.url = std::move(*url);
    parameters.compression = std::move(*compression);
    parameters.sha1 = std::move(*sha1);
    // An empty proxy value is still a proxy and is passed on as given.
    parameters.proxy = findParameter(bytes, length, kProxyParameter);
    queueDownload(context, std::move(parameters), connection);
}

std::string runDownload(const CommandContext& context, const DownloadParameters& parameters,
                        SocketHandle connection) {
    PackageRequest request{};
    request.url = parameters.url.c_str();
    request.compression = parameters.compression.c_str();
    request.sha1 = parameters.sha1.c_str();
    request.proxy = parameters.proxy ? parameters.proxy->c_str() : nullptr;
    request.downloadDirectory = context.downloadDirectory;
    request.extractionDirectory = context.extractionDirectory;
    request.downloadConnections = context.downloadConnections;

    StatusStream stream;
    initStatusStream(&stream, connection);
    std::string keptPackage;
    bool ok = installRequestedPackage(request, stream, &keptPackage);
    journalDownload(parameters, ok ? kCompleteLine : lastErrorLine(stream), stream.journalNote);
    return keptPackage;
}

void journalDownload(const DownloadParameters& parameters, const std::string& outcome,
                     const std::string& note) {
    // printableText keeps a client from starting lines or moving the
    // terminal, and cuts a url that may be up to a megabyte long.
    printLine("download %s: %s%s%s%s\n", printableText(redactedUrl(parameters.url)).c_str(),
              printableText(redactedText(outcome, parameters.url)).c_str(),
              note.empty() ? "" : " (", printableText(redactedText(note, parameters.url)).c_str(),
              note.empty() ? "" : ")");
}
