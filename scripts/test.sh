#!/bin/sh
# Installs what the build needs, then builds and runs every test: in a normal
# build (build/), with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/), the threaded tests with ThreadSanitizer (build-tsan/),
# the fuzz targets for a fixed number of runs (build-fuzz/), and the Windows
# form cross-built and tested under Wine (build-windows/).
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DVORNICK_SANITIZE=ON -DVORNICK_BUILD_BENCH=OFF
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

./scripts/tsan.sh
./scripts/fuzz.sh
if [ -x ./scripts/test-windows.sh ]; then
    ./scripts/test-windows.sh
fi
./scripts/test-arm64.sh
