#include "protocol/request_text.h"

#include <cstring>

#include "protocol/protocol.h"

bool requestIsComplete(const char* bytes, size_t count) {
    // Four bytes could be the end marker alone, with no command before it.
    return count > kEndOfMessageLength && std::memcmp(bytes + count - kEndOfMessageLength,
                                                      kEndOfMessage, kEndOfMessageLength) == 0;
}

std::optional<std::string> findParameter(const char* bytes, size_t count, const char* name) {
    const size_t n = std::strlen(name);
    // The first place anywhere in the request where the name stands directly
    // before '=' wins, even inside another value or at the end of a longer name.
    for (size_t i = 0; i + n + 1 <= count; ++i) {
        if (std::memcmp(bytes + i, name, n) != 0 || bytes[i + n] != '=') {
            continue;
        }
        const size_t start = i + n + 1;
        size_t end = start;
        while (end < count && bytes[end] != '\r' && bytes[end] != '\n') {
            ++end;
        }
        return std::string(bytes + start, end - start);
    }
    return std::nullopt;
}
