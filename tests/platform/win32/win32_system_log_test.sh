#!/bin/bash
# The journal lines reach the event log: Wine's event log only traces the
# calls (no event is stored), so the test reads the trace of each
# ReportEventW call (its type and event id, then its text) and checks each
# line's pair, and that the lines still go to standard output.
#     win32_system_log_test.sh PROBE.exe
set -u
probe="$1"
# The service's port, as the protocol's header gives it.
port="$(sed -n 's/^constexpr uint16_t kCommandPort = \([0-9]*\);$/\1/p' \
    "$(dirname "$0")/../../../src/protocol/protocol.h")"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
WINEDEBUG=fixme+advapi,trace+eventlog wine "$probe" >"$out" 2>"$err" </dev/null
status=$?
fail=0
[ "$status" -eq 0 ] || { echo "FAIL: the probe exited $status" >&2; fail=1; }
grep -qF 'RegisterEventSourceW ((null),L"VornickController")' "$err" ||
    { echo "FAIL: no event source VornickController registered" >&2; fail=1; }

# Each call traces "ReportEventW (source,type,category,id,...)" and then
# "ReportEventW L"text"": one line "type id text" per call.
events="$(tr -d '\r' <"$err" | awk '
    /fixme:advapi:ReportEventW \(/ { split($0, f, ","); call = f[2] " " f[4]; next }
    /eventlog:ReportEventW L"/ && call != "" {
        text = $0; sub(/^[^"]*"/, "", text); sub(/"$/, "", text); print call " " text; call = "" }')"
# type 0x0001 error with id 0xc0000002; 0x0004 information with 0x40000001
error='0x0001 0xc0000002'
information='0x0004 0x40000001'
expect() {
    grep -qxF -- "$1 $2" <<<"$events" || { echo "FAIL: no event '$1 $2'" >&2; fail=1; }
    grep -qF -- "$3" "$out" || { echo "FAIL: '$3' not on standard output" >&2; fail=1; }
}
expect "$error" 'ERROR 2.2: bind failed with error 10048' 'ERROR 2.2: bind failed with error 10048'
expect "$information" "Listening on port $port..." "Listening on port $port..."
expect "$information" 'download http://127.0.0.1/mod\00e8les.zip: COMPLETE' 'mod'$'\xC3\xA8''les.zip: COMPLETE'
expect "$error" "download http://127.0.0.1/en.zip: ERROR 1.0: Couldn't open en.zip for writing (download directory C:\\\\VData\\\\dl\\\\: No such file or directory)" \
    "ERROR 1.0: Couldn't open en.zip for writing (download directory C:\\VData\\dl\\: No such"
expect "$error" 'Process1 could not be launched: error 2' 'Process1 could not be launched'
expect "$error" 'extraction directory C:\\VData\\models\\ cannot be locked (error 5): no sweep, no recovery' \
    'cannot be locked (error 5)'
expect "$information" 'Process0 (pid 42) ended by itself: exit status 3' 'exit status 3'
if [ "$fail" -ne 0 ]; then
    echo "events traced:" >&2
    echo "$events" >&2
    exit 1
fi
echo "PASS: each line in the event log with its type and text, and on standard output"
