#pragma once
// The names the service gives its own temporary files and directories: a
// fixed prefix and a random part, so that a sweep can tell them from a
// user's names by their form alone.

#include <cstddef>
#include <string>
#include <string_view>

// Digits of the random part of every name the service makes for itself.
inline constexpr size_t kRandomPartLength = 8;

// True when `name` is `prefix` followed by exactly the random part the
// service gives its own names: eight lower-case hexadecimal digits. Letter
// case counts: ".VORNICK-STAGING-Backup" or ".vornick-download-notes.txt"
// are a user's names, never the service's.
bool hasServiceForm(std::string_view name, std::string_view prefix);

// Eight fresh random lower-case hexadecimal digits.
std::string randomPart();
