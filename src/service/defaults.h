#pragma once
// Default settings; the platform gives the default places of files.

#include <cstddef>

#include "platform/locations.h"

inline constexpr const char* kDefaultServiceName = "VornickController";
inline constexpr size_t kServiceNameCapacity = 500;
