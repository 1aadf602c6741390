#pragma once
// Helpers that every command handler uses: parameters and replies.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/socket.h"

// The value of the first "name=" anywhere in the request, up to the next CR
// or LF (or the end); nothing when the name is never followed by '='.
std::optional<std::string> findParameter(const char* bytes, size_t count, const char* name);

// Sends until all `length` bytes are taken or a send fails or takes nothing.
// Returns the count sent.
int sendAll(SocketHandle connection, const char* bytes, int length, int flags);
