#pragma once
// Helpers that every command handler uses: parameters and replies.

#include <cstddef>
#include <optional>
#include <string>

// The value of the first "name=" anywhere in the request, up to the next CR
// or LF (or the end); nothing when the name is never followed by '='.
std::optional<std::string> findParameter(const char* bytes, size_t count, const char* name);
