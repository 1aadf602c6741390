#!/bin/sh
# Builds the tests in which the service's threads work at once with
# ThreadSanitizer (build-tsan/) and runs them: the extraction's workers,
# control codes during a download, a bounce during a control code's sequence
# and back, slot operations waiting for the lock another thread holds, the
# watch of processes that end by themselves, the service's start and
# stop under control codes, the supervisor's queue of restarts and bounces,
# and the request server's thread beside the download worker, the
# supervisor's restarts and the journal's limiter. The
# service binary that the tests start is built the same way, so a race
# inside the service is reported too. Every report, from a test or from a
# service it started, is written below
# build-tsan/tsan-reports/; any report fails the run. Known false positives
# of the uninstrumented C library are listed in tests/tsan.supp.
#
# Needs nothing beyond the project's build dependencies (gcc's ThreadSanitizer
# runtime, libtsan2, comes with g++ on Debian 12); installs nothing.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

# Test executables, and their test suites for ctest -R.
tests="concurrency_itest control_itest process_slots_test inherited_signals_itest service_itest
    journal_itest extract_test download_resume_test answering_itest request_server_test
    slot_requests_test download_queue_test download_queue_itest download_ranges_test
    package_writer_test"
pattern="^(ConcurrencyTest|ControlTest|ProcessSlotsTest|SlotRequestsTest|LaunchProcess|InheritedSignals|ServiceStart|Journal|Answering|RequestServer|DownloadQueueTest|DownloadQueueService)\.|^ExtractArchive\.(SeveralWorkers|FirstFailingEntry)|^FetchTest\.|^RangesTest\.|^PackageWriterTest\."

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNICK_TSAN=ON -DVORNICK_BUILD_BENCH=OFF
# A tree without the option would build and pass without any checking.
if ! grep -q -e '-fsanitize=thread' build-tsan/build.ninja; then
    echo "build-tsan is not built with -fsanitize=thread: the top-level VORNICK_TSAN option is missing" >&2
    exit 1
fi
# shellcheck disable=SC2086
cmake --build build-tsan --target $tests

reports="$root/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"

# Kernels that randomize mmap with more bits than this runtime expects make
# it stop with "unexpected memory mapping"; without address-space
# randomization its layout always fits.
run="env"
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    run="setarch $(uname -m) -R"
fi

status=0
TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 history_size=4 suppressions=$root/tests/tsan.supp" \
    $run ctest --test-dir build-tsan -R "$pattern" --output-on-failure -j 2 || status=$?

if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "== $report"
        cat "$report"
    done
    echo "ThreadSanitizer reported the above"
    exit 1
fi
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
echo "no data races reported"
