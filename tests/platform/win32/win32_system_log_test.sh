#!/bin/sh
# The journal lines reach the event log: Wine's event log only traces the
# calls (no event is stored), so the test reads the trace of each
# ReportEventW call (its type, its event id, its text) and checks that the
# lines still go to standard output.
#     win32_system_log_test.sh PROBE.exe
set -u
probe="$1"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
WINEDEBUG=fixme+advapi,trace+eventlog wine "$probe" >"$out" 2>"$err" </dev/null
status=$?
fail=0
check() {
    if ! grep -qF -- "$2" "$3"; then
        echo "FAIL: $1: no '$2' in:" >&2
        cat "$3" >&2
        fail=1
    fi
}
[ "$status" -eq 0 ] || { echo "FAIL: the probe exited $status" >&2; fail=1; }
check "the source" 'RegisterEventSourceW ((null),L"VornickController")' "$err"
# ReportEventW (source, type, category, id, ...): 1 error, 4 information.
check "an error line as an error event" '0x0001,0x0000,0xc0000002' "$err"
check "its text" 'ReportEventW L"ERROR 2.2: bind failed with error 10048"' "$err"
check "another line as information" '0x0004,0x0000,0x40000001' "$err"
check "its text" 'ReportEventW L"Listening on port 55569..."' "$err"
check "UTF-8 as UTF-16" 'ReportEventW L"download http://127.0.0.1/mod\00e8les.zip: installed"' "$err"
check "standard output still" "ERROR 2.2: bind failed with error 10048" "$out"
check "standard output still" "Listening on port 55569..." "$out"
[ "$fail" -eq 0 ] && echo "PASS: three lines, each in the event log with its type and text"
exit "$fail"
