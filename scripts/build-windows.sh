#!/bin/sh
# Cross-builds the Windows form into build-windows/: provides the toolchain
# and the cross-built libraries (scripts/windows-deps.sh, cached outside the
# checkout), then configures and builds with cmake/mingw-w64.cmake.
# Arguments are passed on to the configure step, e.g. -DVORNICK_BUILD_TESTS=OFF.
set -eu
cd "$(dirname "$0")/.."

deps=$(./scripts/windows-deps.sh)

# No benchmark library is cross-built, so the benchmarks stay Linux-only.
cmake -S . -B build-windows -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/mingw-w64.cmake" \
    -DVORNICK_WINDOWS_DEPS="$deps" \
    -DVORNICK_BUILD_BENCH=OFF \
    "$@"
cmake --build build-windows -j "$(nproc)"
