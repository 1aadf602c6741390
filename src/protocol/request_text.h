#pragma once
// Reading a request's bytes as the service reads them. The client checks the
// request it builds with the same functions.

#include <cstddef>
#include <optional>
#include <string>

// True when the bytes are a whole request: more than four bytes, ending with
// kEndOfMessage.
bool requestIsComplete(const char* bytes, size_t count);

// The value of the first "name=" anywhere in the request, up to the next CR
// or LF (or the end); nothing when the name is never followed by '='.
std::optional<std::string> findParameter(const char* bytes, size_t count, const char* name);
