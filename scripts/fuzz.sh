#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and runs
# each for about 20 s from its seed corpus. The seeds are copied into a
# working corpus of the run, so the committed corpus never grows. A fixed
# seed and a fixed number of runs make every run the same; -max_total_time
# only bounds a slow machine. Exits non-zero when any target finds a crash,
# a leak, a time-out or a memory blow-up; the input that caused it is kept
# in build-fuzz/artifacts/.
#
# Needs clang and its runtime libraries (Debian 12: clang-14, libclang-rt-14-dev)
# besides the project's own build dependencies; installs nothing.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNICK_FUZZ=ON -DVORNICK_BUILD_TESTS=OFF -DVORNICK_BUILD_BENCH=OFF
cmake --build build-fuzz --target fuzz_targets

work=$(mktemp -d "${TMPDIR:-/tmp}/vornick-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
artifacts="$root/build-fuzz/artifacts"
mkdir -p "$artifacts"

# Target, runs (about 20 s each on a 2-core machine), longest input in bytes.
# Names run to a few hundred bytes, and a url's last segment to 258 decoded
# bytes; the rest are requests, files and replies of a few kilobytes.
targets="
fuzz_command_request 850000 4096
fuzz_local_name 2400000 1024
fuzz_profile 38000 4096
fuzz_reply 320000 4096
fuzz_extract 24000 4096
"

echo "$targets" | while read -r name runs max_len; do
    [ -n "$name" ] || continue
    corpus="$work/$name/corpus"
    mkdir -p "$corpus" "$work/$name/tmp"
    cp "tests/fuzz/corpus/$name/"* "$corpus/"
    echo "== $name: $runs runs"
    started=$(date +%s)
    # The targets' own temporary files live in the run's directory, so a
    # crash leaves nothing behind in /tmp.
    if TMPDIR="$work/$name/tmp" ASAN_OPTIONS=detect_leaks=1 \
        "build-fuzz/fuzz/$name" -seed=1 -runs="$runs" -max_total_time=30 \
        -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "$corpus" >"$work/$name/log" 2>&1; then
        grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$work/$name/log" || true
        echo "   $(($(date +%s) - started)) s"
    else
        tail -n 60 "$work/$name/log"
        echo "$name FAILED; the input is in $artifacts/$name-*"
        exit 1
    fi
done || exit 1
echo "all fuzz targets ran clean"
