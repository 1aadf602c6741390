#include "server/protocol.h"

#include <cstring>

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
