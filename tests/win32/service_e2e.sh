#!/bin/bash
# End-to-end test of the Windows service through Wine's real service manager.
#
#     tests/win32/service_e2e.sh --service EXE --tools DIR [--scm-only]
#     tests/win32/service_e2e.sh --service EXE --controller EXE \
#         --message-loop-child EXE --busy-child EXE [--scm-only]
#
# --tools DIR names a directory holding service_control.exe,
# message_loop_child.exe and busy_child.exe (the build's tests/win32).
# --scm-only leaves out everything spoken on the service's port (versions, downloads,
# bounce) and checks only what the service manager and the managed
# processes show.
#
# The test runs in a private network namespace of its own (it re-executes
# itself under tests/tools/in-private-network) and a Wine session of its own
# (wine-session.sh). It installs the service as C:\VornickTest\
# vornick-controller.exe beside a VornickServices.cfg, registers, starts,
# talks to, controls, stops and deletes it, and ends with status 0, or with
# status 1 and a "FAIL:" line at the first expectation that does not hold.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/wine-session.sh"

usage() {
    sed -n '4,11p' "$0" >&2
    exit 2
}

service_exe=""
controller_exe=""
message_loop_exe=""
busy_exe=""
scm_only=0
original_args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --service) service_exe="${2:?}"; shift 2 ;;
        --controller) controller_exe="${2:?}"; shift 2 ;;
        --message-loop-child) message_loop_exe="${2:?}"; shift 2 ;;
        --busy-child) busy_exe="${2:?}"; shift 2 ;;
        --tools)
            controller_exe="${2:?}/service_control.exe"
            message_loop_exe="$2/message_loop_child.exe"
            busy_exe="$2/busy_child.exe"
            shift 2
            ;;
        --scm-only) scm_only=1; shift ;;
        *) usage ;;
    esac
done
for program in "$service_exe" "$controller_exe" "$message_loop_exe" "$busy_exe"; do
    [ -n "$program" ] || usage
    [ -f "$program" ] || fail "no such program: $program"
done
service_exe="$(realpath "$service_exe")"
controller_exe="$(realpath "$controller_exe")"
message_loop_exe="$(realpath "$message_loop_exe")"
busy_exe="$(realpath "$busy_exe")"

wine_session_require_private_network "$0" "${original_args[@]}"

readonly service_name="VornickE2E"
# The service's port, as the protocol's header gives it.
readonly port="$(sed -n 's/^constexpr uint16_t kCommandPort = \([0-9]*\);$/\1/p' "$here/../../src/protocol/protocol.h")"
readonly http_port=8000
readonly wrong_sha1="0000000000000000000000000000000000000000"
client=(python3 "$here/protocol_client.py")

# The service's events are read from Wine's trace of the event log calls.
export WINE_SESSION_TRACE_EVENTS=1
wine_session_start
test_started=$SECONDS

drive_c="$(wine_drive_c)"
install_dir="$drive_c/VornickTest"
log_file="$install_dir/children.log"
mkdir -p "$install_dir/downloads" "$install_dir/models"
cp "$service_exe" "$install_dir/vornick-controller.exe"
cp "$controller_exe" "$install_dir/service_control.exe"
cp "$message_loop_exe" "$install_dir/message_loop_child.exe"
cp "$busy_exe" "$install_dir/busy_child.exe"
printf '1.2.3\n' >"$install_dir/version.txt"
: >"$log_file"

# The service reads its file with the profile reader; CR LF as on Windows,
# UTF-8 as the installed example. Slot 1's command line and working
# directory are the arguments; slot 0's is $process0.
process0='C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p0'
write_config() {
    local process1="$1" process1_dir="${2-}"
    sed 's/$/\r/' >"$install_dir/VornickServices.cfg" <<EOF
[Settings]
ServiceName=$service_name
[Process0]
CommandLine=$process0
WorkingDir=C:\\VornickTest
[Process1]
CommandLine=$process1
WorkingDir=$process1_dir
[Controller]
speechEngineVersionFilePath=C:\\VornickTest\\version.txt
[Downloader]
speechModelDownloadPath=C:\\VornickTest\\downloads\\
speechModelExtractPath=C:\\VornickTest\\models\\
EOF
}
write_config 'C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p1'

step() {
    note "$(printf '%3d s  %s' $((SECONDS - test_started)) "$*")"
}

control() {
    wine_program 60 'C:\VornickTest\service_control.exe' "$@"
}

# Sends control CODE and expects ControlService's state (or "error N").
expect_control() {
    local code="$1" expected="$2" got
    got="$(control "$service_name" "$code")" || true
    [ "$got" = "$expected" ] || fail "control code $code gave '$got', expected '$expected': $(wine_program_failure "$got")"
}

# Waits for a state. Once in about a hundred runs under load, a Wine
# program has been seen to end at once without any output; a wait has no
# side effects, so such a run is repeated once.
expect_state() {
    local state="$1" got
    got="$(control wait "$service_name" "$state" 20000)" && return 0
    if [ -z "$got" ]; then
        note "service_control printed nothing ($(wine_program_failure "$got")); once more"
        got="$(control wait "$service_name" "$state" 20000)" && return 0
    fi
    fail "service did not reach state $state: $(wine_program_failure "$got")"
}

# The children's log must become exactly the expected lines (so far, in
# order). The lines come from separate processes, so wait for their number
# first, bounded; then compare.
expected_log=()
expect_log() {
    expected_log+=("$@")
    local want
    want="$(printf '%s\n' "${expected_log[@]}")"
    log_has_lines() { [ "$(wc -l <"$log_file")" -ge "${#expected_log[@]}" ]; }
    wait_until 15 log_has_lines || true
    # A line that should not be there would show up within this moment.
    sleep 0.3
    local got
    got="$(cat "$log_file")"
    [ "$got" = "$want" ] || fail "children's log is
$got
--- expected
$want"
}

expect_processes() {
    local program="$1" want="$2"
    count_is() { [ "$(wine_count_processes "$program")" -eq "$want" ]; }
    wait_until 10 count_is || fail "$(wine_count_processes "$program") processes of $program run, expected $want"
}

expect_reply() {
    "${client[@]}" exchange "$port" "$1" "$2" 30 || fail "request $1"
}

# Waits until an event of TYPE (error, information) whose text, as
# wine_session_events shows it, matches the extended regular expression
# TEXT has been reported; with AFTER, only events after the last one
# matching AFTER count.
expect_event() {
    local type="$1" text="$2" after="${3-}" code
    case "$type" in
        error) code='0x0001 0xc0000002' ;;
        information) code='0x0004 0x40000001' ;;
    esac
    event_seen() {
        wine_session_events | AFTER="$after" awk '
            BEGIN { after = ENVIRON["AFTER"] }
            after != "" && $0 ~ after { n = NR }
            { line[NR] = $0 }
            END { for (i = n + 1; i <= NR; i++) print line[i] }' |
            grep -qE "^$code $text\$"
    }
    wait_until 15 event_seen && return 0
    fail "no $type event '$text'${after:+ after '$after'}; events:
$(wine_session_events)"
}

registry_has_service() {
    wine_run 30 reg query "HKLM\\System\\CurrentControlSet\\Services\\$service_name" >/dev/null 2>&1
}

step "register the service"
wine_run 60 sc create "$service_name" binPath= 'C:\VornickTest\vornick-controller.exe' >/dev/null ||
    fail "sc create failed"
registry_has_service || fail "sc create left no registry key for $service_name"
got="$(control query "$service_name")" || fail "query after create: $(wine_program_failure "$got")"
[ "$got" = 1 ] || fail "a new service is in state $got, expected 1 (stopped)"

step "start: running, slot 1 launched, slot 0 not"
wine_run 60 sc start "$service_name" >/dev/null || fail "sc start failed"
expect_state RUNNING
expect_log "start p1"

if [ "$scm_only" = 0 ]; then
    step "versions over TCP"
    "${client[@]}" wait "$port" 20 || fail "the service does not listen on $port"
    expect_reply 'get_engine_version\r\n\r\n' '1.2.3\r\n\r\n'
    expect_reply 'get_model_version\r\nlangCode=ENG\r\n\r\n' '0.0.0\r\n\r\n'
    expect_reply 'get_model_version\r\n\r\n' '0.0.0\r\n\r\n'
    printf '1.2.4\r\n' >"$install_dir/version.txt"
    expect_reply 'get_engine_version\r\n\r\n' '1.2.4\r\r\n\r\n'

    step "peer filter and malformed requests"
    # Another local address is closed at once, unanswered.
    "${client[@]}" exchange-from 127.0.0.2 "$port" 'get_engine_version\r\n\r\n' '' 10 ||
        fail "a peer other than 127.0.0.1 was answered"
    # An unknown command and a request that never ends get no bytes at all.
    expect_reply 'frobnicate\r\n\r\n' ''
    expect_reply 'get_engine_version\r\n' ''
    expect_reply 'get_engine_version\r\n\r\n' '1.2.4\r\r\n\r\n'

    step "download from a loopback HTTP server"
    packages="$WINE_SESSION_DIR/packages"
    mkdir -p "$packages"
    sha1="$("${client[@]}" make-package "$packages/model-ENG.zip")"
    timeout 600 python3 -m http.server "$http_port" --bind 127.0.0.1 --directory "$packages" \
        >"$WINE_SESSION_DIR/http.log" 2>&1 &
    http_pid=$!
    wine_session_defer "kill $http_pid"
    "${client[@]}" wait "$http_port" 10 || fail "the HTTP server did not start"
    url="http://127.0.0.1:$http_port/model-ENG.zip"

    "${client[@]}" download "$port" "$url" "$wrong_sha1" \
        "ERROR 0.0: SHA-1 hashes don't match (expected $wrong_sha1; got $sha1)" ||
        fail "download with a wrong SHA-1"
    [ -z "$(ls -A "$install_dir/downloads")" ] ||
        fail "the rejected package stayed in the download directory: $(ls -A "$install_dir/downloads")"
    [ ! -e "$install_dir/models/ENG" ] || fail "the rejected package was installed"

    "${client[@]}" download "$port" "$url" "$sha1" "COMPLETE" || fail "download with the right SHA-1"
    [ "$(cat "$install_dir/models/ENG/version.txt" 2>/dev/null)" = "2.0.0" ] ||
        fail "the package was not unpacked into C:\\VornickTest\\models"
    [ "$(stat -c %s "$install_dir/models/ENG/data/model.bin" 2>/dev/null)" = 16384 ] ||
        fail "ENG\\data\\model.bin is missing or has the wrong size"
    [ -z "$(ls -A "$install_dir/downloads")" ] ||
        fail "the installed package stayed in the download directory: $(ls -A "$install_dir/downloads")"
    expect_reply 'get_model_version\r\nlangCode=ENG\r\n\r\n' '2.0.0\r\n\r\n'

    step "bounce starts slot 0"
    expect_reply 'bounce\r\n\r\n' 'bouncing\r\n\r\n'
    expect_log "start p0"

    step "code 128 restarts slot 0"
    expect_control 128 4
    expect_log "quit p0" "start p0"
else
    step "code 128 starts slot 0"
    expect_control 128 4
    expect_log "start p0"
fi

step "code 129 restarts slot 1"
expect_control 129 4
expect_log "quit p1" "start p1"

step "pause, unassigned code, continue, interrogate"
expect_control 2 7
if [ "$scm_only" = 0 ]; then
    expect_reply 'get_engine_version\r\n\r\n' '1.2.4\r\r\n\r\n'
fi
expect_control 130 7
expect_control 3 4
expect_control 4 4
expect_log

step "code 255 stops 1 and 0, starts 0 and 1"
expect_control 255 4
expect_log "quit p1" "quit p0" "start p0" "start p1"
expect_processes message_loop_child.exe 2

step "slot 1 without a message loop is terminated"
write_config 'C:\VornickTest\busy_child.exe C:\VornickTest\children.log b1'
expect_control 129 4
expect_log "quit p1" "start b1"
expect_processes busy_child.exe 1
expect_control 255 4
expect_log "quit p0" "start p0" "start b1"
expect_processes busy_child.exe 1
expect_processes message_loop_child.exe 1
write_config 'C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p1'
expect_control 129 4
expect_log "start p1"
expect_processes busy_child.exe 0
expect_processes message_loop_child.exe 2

step "the service killed: its managed processes and theirs end with it, a restart starts one copy"
write_config 'C:\VornickTest\busy_child.exe C:\VornickTest\children.log b1 spawn'
expect_control 129 4
expect_log "quit p1" "start b1" "start b1.child"
expect_processes busy_child.exe 2
got="$(control kill "$service_name")" || fail "kill: $(wine_program_failure "$got")"
expect_processes busy_child.exe 0
expect_processes message_loop_child.exe 0
expect_processes vornick-controller.exe 0
# The service manager sees the service's process gone (Wine's only when it
# is next asked to start it) and starts it anew.
wine_run 60 sc start "$service_name" >/dev/null || fail "sc start after the kill failed"
expect_state RUNNING
expect_log "start b1" "start b1.child"
expect_processes busy_child.exe 2
expect_processes message_loop_child.exe 0
write_config 'C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p1'
expect_control 129 4
expect_control 128 4
expect_log "start p1" "start p0"
expect_processes busy_child.exe 0
expect_processes message_loop_child.exe 2

step "slot 1 from C:\\Tools Ω\\ in C:\\Tools Ω\\"
# Beside a blank, a letter outside every ANSI code page: the command line
# and the working directory reach the system as they are configured. The
# child's relative log path lands in its working directory.
tools_dir="$drive_c/Tools Ω"
mkdir -p "$tools_dir"
cp "$message_loop_exe" "$tools_dir/message loop child.exe"
: >"$tools_dir/children.log"
tools_log_is() {
    [ "$(cat "$tools_dir/children.log")" = "$1" ]
}
write_config '"C:\Tools Ω\message loop child.exe" children.log w1' 'C:\Tools Ω'
expect_control 129 4
expect_log "quit p1"
wait_until 15 tools_log_is "start w1" ||
    fail "no 'start w1' in C:\\Tools Ω\\children.log: '$(cat "$tools_dir/children.log")'"
expect_processes 'message loop child.exe' 1

step "a program that cannot be launched: an error event naming the slot, the program and why"
write_config '"C:\Tools Ω\absent.exe" x' 'C:\Tools Ω'
expect_control 129 4
wait_until 15 tools_log_is "start w1"$'\n'"quit w1" ||
    fail "w1 did not quit: '$(cat "$tools_dir/children.log")'"
expect_event error 'Process1 could not be launched: C:\\\\Tools \\03a9\\\\absent\.exe: .* \(error 2\)'
if [ "$scm_only" = 0 ]; then
    # The reply to a bounce goes out before slot 0 is restarted, and the
    # protocol has nothing after it: a start that fails is told by the
    # event alone.
    process0='C:\VornickTest\absent.exe'
    write_config '"C:\Tools Ω\absent.exe" x' 'C:\Tools Ω'
    expect_reply 'bounce\r\n\r\n' 'bouncing\r\n\r\n'
    expect_log "quit p0"
    expect_event error 'Process0 could not be launched: C:\\\\VornickTest\\\\absent\.exe: .* \(error 2\)'
    process0='C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p0'
    write_config 'C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p1'
    expect_control 128 4
    expect_log "start p0"
fi
write_config 'C:\VornickTest\message_loop_child.exe C:\VornickTest\children.log p1'
expect_control 129 4
expect_log "start p1"
expect_processes message_loop_child.exe 2

if [ "$scm_only" = 0 ]; then
    step "a taken port: an error event that says the service keeps trying, an information event once served"
    wine_run 60 sc stop "$service_name" >/dev/null 2>&1 || true
    expect_state STOPPED
    expect_log "quit p1" "quit p0"
    "${client[@]}" hold "$port" 120 >"$WINE_SESSION_DIR/hold.out" 2>&1 &
    holder_pid=$!
    wine_session_defer "kill $holder_pid"
    port_held() { grep -qx held "$WINE_SESSION_DIR/hold.out"; }
    wait_until 10 port_held || fail "could not hold port $port: $(cat "$WINE_SESSION_DIR/hold.out")"
    last_listening="Listening on port $port\\.\\.\\."
    wine_run 60 sc start "$service_name" >/dev/null || fail "sc start with the port taken failed"
    expect_state RUNNING
    expect_log "start p1"
    expect_event error 'ERROR 2\.2: bind failed with error [0-9]+\\ntrying again every 5 s' "$last_listening"
    kill "$holder_pid"
    wait "$holder_pid" 2>/dev/null || true
    expect_event information "$last_listening" 'ERROR 2\.2: bind failed'
    expect_reply 'get_engine_version\r\n\r\n' '1.2.4\r\r\n\r\n'
    expect_control 128 4
    expect_log "start p0"
fi

step "stop: slot 1, then slot 0"
got="$(control "$service_name" 1)" || true
case "$got" in
    1 | 3 | "error 109") ;; # Wine can answer a stop that worked with 109
    *) fail "stop gave '$got': $(wine_program_failure "$got")" ;;
esac
expect_state STOPPED
expect_log "quit p1" "quit p0"
expect_processes message_loop_child.exe 0
expect_processes vornick-controller.exe 0

step "delete"
wine_run 60 sc delete "$service_name" >/dev/null || fail "sc delete failed"
registry_gone() { ! registry_has_service; }
wait_until 10 registry_gone || fail "the registry still holds $service_name after sc delete"

step "passed"
