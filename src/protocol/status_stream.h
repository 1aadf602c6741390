#pragma once
// The channel through which an installation talks back to its client.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/compiler.h"
#include "platform/socket.h"

// Every byte formatted during one download command, bound to the client's
// connection. Bytes are never removed: `sent` indexes into `buffer`.
struct StatusStream {
    SocketHandle socket;
    std::vector<char> buffer;  // `capacity` bytes
    int32_t used;
    int32_t capacity;
    int32_t sent;
    // Not for the client: what the journal's line about the command adds to
    // the client's last line (the tries of a transfer, an HTTP status and
    // who sent it, why a directory could not be used). Empty when nothing.
    std::string journalNote;
};

constexpr int32_t kInitialStatusCapacity = 512;

// Prepares `stream` for `socket`: capacity 512, nothing used or sent.
void initStatusStream(StatusStream* stream, SocketHandle socket);

using StatusSinkFunction = int (*)(StatusStream* stream, const char* format, ...);

// Formats one message into the stream and makes one send of every byte the
// socket has not yet taken. Returns that send's result.
int emitStatus(StatusStream* stream, const char* format, ...) VORNICK_PRINTF_FORMAT(2, 3);

// Where status lines go while a download command runs.
extern StatusSinkFunction statusSink;
extern StatusStream* statusTarget;

// libcurl's progress shape: throttled "DOWNLOAD: %f\r\n" lines. Always 0.
int reportProgress(void* clientData, double dltotal, double dlnow, double ultotal, double ulnow);
