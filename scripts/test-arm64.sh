#!/bin/sh
# Cross-builds the Linux arm64 form (scripts/build-arm64.sh: build-arm64/,
# the .deb included) and runs its tests under qemu-aarch64, which ctest puts
# before every test program (and the tests before the service and the
# client they start): all of them once, with the CPU's SHA-1 instructions
# (qemu's default CPU has them), then the end-to-end tests again with the
# portable SHA-1 (VORNICK_SHA1_PORTABLE=1). The sanitizer, ThreadSanitizer
# and fuzz runs stay on x86-64.
set -eu
cd "$(dirname "$0")/.."

./scripts/build-arm64.sh

jobs=$(nproc)
qemu=$(command -v qemu-aarch64-static || command -v qemu-aarch64)

# The arm64 SHA-1 code must really run here, not be skipped as on a CPU
# without the instructions.
sha1=$("$qemu" -L /usr/aarch64-linux-gnu build-arm64/tests/sha1_test \
    --gtest_filter='*ShaExtensions*:Sha1Forms.*' 2>&1) || {
    echo "$sha1"
    exit 1
}
if echo "$sha1" | grep -q 'SKIPPED'; then
    echo "$sha1"
    echo "test-arm64: the SHA-1 instructions did not run under $qemu" >&2
    exit 1
fi

ctest --test-dir build-arm64 --output-on-failure -j "$jobs"
VORNICK_SHA1_PORTABLE=1 ctest --test-dir build-arm64 --output-on-failure -j "$jobs" -L end-to-end
