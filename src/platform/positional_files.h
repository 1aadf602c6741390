#pragma once
// Writing and reading a file at a given offset, without the file's own
// position: a package fetched in several ranges at once is written where
// each range's bytes belong, in whatever order they arrive, and read back
// where its digest catches up with bytes already written.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/files.h"

// Writes all `size` bytes at `offset`, growing the file as needed. The
// file's stdio buffer is not used: a file written this way is written only
// this way.
FileResult writeFileAt(FILE* file, uint64_t offset, const void* bytes, size_t size);

// Reads exactly `size` bytes at `offset`; a file that ends sooner is an error.
FileResult readFileAt(FILE* file, uint64_t offset, void* bytes, size_t size);
