#include "protocol/status_stream.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "platform/clock.h"
#include "protocol/protocol.h"

StatusSinkFunction statusSink = nullptr;
StatusStream* statusTarget = nullptr;

namespace {

// Progress state for the whole life of the process. It is never reset: the
// half-second spacing and the "same count as the last line" test carry over
// from one download to the next.
double lastReportTime = 0.0;
double lastReportedBytes = 0.0;

// Doubles the capacity until `needed` bytes leave at least one spare byte.
// False when the buffer cannot grow that far; the stream is then unchanged.
bool growFor(StatusStream& stream, int64_t needed) {
    int64_t capacity = stream.capacity;
    while (needed >= capacity) {
        capacity *= 2;
        if (capacity > INT32_MAX) {
            return false;
        }
    }
    if (capacity == stream.capacity) {
        return true;
    }
    try {
        stream.buffer.resize(static_cast<size_t>(capacity));
    } catch (const std::bad_alloc&) {
        return false;
    }
    stream.capacity = static_cast<int32_t>(capacity);
    return true;
}

}  // namespace

void initStatusStream(StatusStream* stream, SocketHandle socket) {
    stream->socket = socket;
    stream->buffer.assign(kInitialStatusCapacity, 0);
    stream->used = 0;
    stream->capacity = kInitialStatusCapacity;
    stream->sent = 0;
    stream->journalNote.clear();
}

int emitStatus(StatusStream* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);

    // A message that cannot be formatted or stored is dropped; whatever the
    // socket has not yet taken still goes out below.
    if (length > 0 && growFor(*stream, static_cast<int64_t>(stream->used) + length)) {
        // The spare byte behind the message takes vsnprintf's terminator,
        // which is not counted in `used`.
        vsnprintf(stream->buffer.data() + stream->used, static_cast<size_t>(length) + 1, format,
                  arguments);
        stream->used += length;
    }
    va_end(arguments);

    long result = sendBytes(stream->socket, stream->buffer.data() + stream->sent,
                            static_cast<size_t>(stream->used - stream->sent), 0);
    if (result > 0) {
        stream->sent += static_cast<int32_t>(result);
    }
    return static_cast<int>(result);
}

int reportProgress(void* /*clientData*/, double dltotal, double dlnow, double /*ultotal*/,
                   double /*ulnow*/) {
    double now = monotonicSeconds();
    // Compared with the count of the last line sent, not of the last call.
    if (dlnow == lastReportedBytes) {
        return 0;
    }
    bool due = lastReportTime == 0.0 || now - lastReportTime >= 0.5 || dlnow == dltotal;
    if (!due) {
        return 0;
    }
    double fraction = dltotal > 0 ? dlnow / dltotal : 0.0;
    if (statusSink != nullptr) {
        statusSink(statusTarget, kProgressLineFormat, fraction);
    }
    lastReportTime = now;
    lastReportedBytes = dlnow;
    return 0;
}
