// Request bytes of any shape through findParameter and through the framing
// and dispatch of handleRequest. The handlers reply on one end of a socket
// pair, read back from the other end; their callbacks only record what they
// were given. Requests for "download" are left out: that command fetches and
// installs a package.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/request_text.h"
#include "server/command_server.h"

namespace {

const char* const kParameterNames[] = {"url", "compression", "sha1", "proxy", "langCode"};
constexpr const char* kEngineVersion = "9.8.7";
constexpr const char* kModelVersion = "1.2.3";

void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
    std::abort();
}

// The value by an independent route: the first "name=" in the bytes, then
// everything up to the next CR or LF.
std::optional<std::string> expectedParameter(std::string_view bytes, const char* name) {
    std::string needle = std::string(name) + "=";
    size_t at = bytes.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = bytes.substr(at + needle.size());
    return std::string(rest.substr(0, rest.find_first_of("\r\n")));
}

void checkParameters(std::string_view bytes) {
    for (const char* name : kParameterNames) {
        std::optional<std::string> value = findParameter(bytes.data(), bytes.size(), name);
        if (value != expectedParameter(bytes, name)) fail("findParameter disagrees", bytes);
        if (value && value->find_first_of("\r\n") != std::string::npos) {
            fail("a parameter value holds CR or LF", bytes);
        }
    }
}

struct Calls {
    int bounces = 0;
    int engineVersions = 0;
    int modelVersions = 0;
    std::string languageCode;
};
Calls calls;

// The restart "ends" at once: the connection is closed right here.
void recordBounce(int, BounceDone done, void* doneData) {
    ++calls.bounces;
    done(doneData);
}
const char* recordEngineVersion(int) {
    ++calls.engineVersions;
    return kEngineVersion;
}
const char* recordModelVersion(int, const char* languageCode) {
    ++calls.modelVersions;
    calls.languageCode = languageCode;
    return kModelVersion;
}

// Both ends of the pair live for the whole run (each request gets a copy of
// the server's end, which the command layer closes); every reply is a few bytes,
// far below what the pair buffers, so no send blocks.
struct Pair {
    int server = -1;
    int client = -1;
};

const Pair& socketPair() {
    static Pair pair = [] {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
        return Pair{ends[0], ends[1]};
    }();
    return pair;
}

std::string drainReply(int fd) {
    std::string reply;
    char chunk[256];
    for (;;) {
        ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) return reply;
        reply.append(chunk, static_cast<size_t>(got));
    }
}

bool startsWith(std::string_view bytes, std::string_view word) {
    return bytes.substr(0, word.size()) == word;
}

void checkRequest(std::string_view bytes) {
    if (startsWith(bytes, "download")) return;

    const Pair& pair = socketPair();
    CommandContext context{"/nonexistent-downloads", "/nonexistent-models", recordBounce,
                           recordEngineVersion,      recordModelVersion,    0};
    calls = Calls{};
    bool complete;
    {
        // The server closes its connection after every request: a copy of
        // the pair's end goes, the pair stays for the next input.
        SocketOwner connection(static_cast<SocketHandle>(dup(pair.server)));
        complete =
            handleRequest(&context, bytes.data(), static_cast<int>(bytes.size()), connection);
    }
    std::string reply = drainReply(pair.client);

    bool expectComplete = bytes.size() > 4 && bytes.substr(bytes.size() - 4) == "\r\n\r\n";
    if (complete != expectComplete) fail("handleRequest misjudged the end of the request", bytes);

    Calls expected;
    std::string expectedReply;
    if (expectComplete) {
        if (startsWith(bytes, "bounce")) {
            expected.bounces = 1;
            expectedReply = "bouncing\r\n\r\n";
        } else if (startsWith(bytes, "get_engine_version")) {
            expected.engineVersions = 1;
            expectedReply = std::string(kEngineVersion) + "\r\n\r\n";
        } else if (startsWith(bytes, "get_model_version")) {
            std::optional<std::string> code = expectedParameter(bytes, "langCode");
            expectedReply = "0.0.0\r\n\r\n";
            if (code) {
                expected.modelVersions = 1;
                // The handler passes the value on as a C string.
                expected.languageCode = code->substr(0, code->find('\0'));
                expectedReply = std::string(kModelVersion) + "\r\n\r\n";
            }
        }
    }
    if (calls.bounces != expected.bounces || calls.engineVersions != expected.engineVersions ||
        calls.modelVersions != expected.modelVersions) {
        fail("handleRequest ran the wrong handler", bytes);
    }
    if (calls.languageCode != expected.languageCode) fail("wrong language code passed on", bytes);
    if (reply != expectedReply) fail("unexpected reply bytes", bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkParameters(bytes);
    checkRequest(bytes);
    return 0;
}
