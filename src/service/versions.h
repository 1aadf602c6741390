#pragma once
// The version callbacks of the command server.

#include <cstddef>

#include "server/command_server.h"

constexpr size_t kVersionLineCapacity = 32;

// The first line of the file at `path`, at most 31 characters, with one
// trailing LF or CR removed; "0.0.0" when the file cannot be opened or is empty.
// The result is `line` itself or the constant "0.0.0".
const char* readVersionLine(const char* path, char (&line)[kVersionLineCapacity]);

const char* engineVersion(int userData);
const char* modelVersion(int userData, const char* languageCode);
