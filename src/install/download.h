#pragma once
// Fetching a package into the current working directory.

#include <cstddef>
#include <string>

#include "platform/files.h"

constexpr size_t kLocalNameCapacity = kPathCapacity;

// The local file name for `url`: its last path segment, percent-decoded, at
// most 258 bytes. Empty when a decoded zero byte comes first.
std::string localNameFromUrl(const char* url);
// True when `name` names a file directly in the working directory.
bool isAcceptableLocalName(const std::string& name);

// 1 when the file was transferred completely, 0 otherwise (the reason has
// been sent to the client). `proxy` may be null.
int downloadPackage(const char* url, const char* proxy, char* nameOut, int nameCapacity);
