#pragma once
// What a service ended in the middle of a download or an extraction leaves
// behind: entries under names of the service's own.

#include <string>
#include <string_view>

#include "platform/files.h"

// Digits of the random part of every name the service makes for itself.
inline constexpr size_t kRandomPartLength = 8;

// True when `name` is `prefix` followed by exactly the random part the
// service gives its own names: eight lower-case hexadecimal digits. Letter
// case counts: ".VORNICK-STAGING-Backup" or ".vornick-download-notes.txt"
// are a user's names, never the service's.
bool hasServiceForm(std::string_view name, std::string_view prefix);

// Eight fresh random lower-case hexadecimal digits.
std::string randomPart();

// Removes the entries of `directory` whose names `isLeftover` recognises
// and that are of `kind` (a directory with all it holds); a symbolic link
// of such a name is left alone. False when the directory cannot be read or
// one of them stays.
bool removeLeftovers(const char* directory, bool (*isLeftover)(std::string_view name),
                     FileKind kind);
