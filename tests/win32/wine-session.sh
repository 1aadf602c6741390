#!/bin/bash
# An isolated Wine session for the Windows tests: a prefix of its own, made
# in a temporary directory and removed at exit, and a wineserver of its own
# that runs inside the caller's network namespace.
#
# As a library (bash):
#     . tests/win32/wine-session.sh
#     wine_session_require_private_network "$0" "$@"   # re-executes if needed
#     wine_session_start
#     wine_run 60 sc query
#     ...                                              # stopped at exit
#
# As a driver, to run any command inside a session:
#     tests/win32/wine-session.sh COMMAND [ARGUMENT...]
# for example the cross-built unit tests with their emulator:
#     tests/win32/wine-session.sh ctest --test-dir build-mingw
#
# Why the namespace and the wineserver: listening sockets of Wine programs
# belong to the wineserver, so a service's port 55569 opens in whichever
# network namespace the wineserver was started in. The session therefore
# runs under tests/tools/in-private-network (only lo, up) and starts the
# wineserver there itself, persistent (-p), so that services keep running
# between the wine commands of a test.
#
# Environment read:
#     VORNICK_WINE_KEEP=1       keep the session directory (prefix and logs)
#                               at exit, for a look after a failure
#     VORNICK_WINE_TIMEOUT      bound of wineboot in seconds (default 120)
#     VORNICK_WINE_SESSION_LIMIT  bound of the wineserver's life in seconds
#                               (default 1800), in case the script is killed
#                               before it can stop the server
#     WINE_SESSION_TRACE_EVENTS=1  trace the event log calls of the services
#                               (see wine_session_events)
# Environment set by wine_session_start (exported):
#     WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINE_SESSION_DIR, and TMPDIR
#     (the session directory, so that everything temporary goes with it)
#
# Every wait is bounded; a session that cannot be set up ends the calling
# script with status 1 and a "FAIL:" line on standard error.

wine_session_tools_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools" && pwd)"

WINE_SESSION_DIR=""
WINE_SESSION_SERVER_PID=""
wine_session_deferred=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

note() {
    echo "-- $*" >&2
}

# Runs until COMMAND succeeds, polling every 0.1 s, at most TIMEOUT seconds;
# returns 1 when the time ran out.
#     wait_until TIMEOUT_SECONDS COMMAND [ARGUMENT...]
wait_until() {
    local timeout="$1"
    shift
    local deadline=$((SECONDS + timeout))
    until "$@"; do
        if ((SECONDS >= deadline)); then return 1; fi
        sleep 0.1
    done
}

# True when this process's network namespace has no interface but lo.
wine_session_network_is_private() {
    local links
    links="$(ip -o link show 2>/dev/null | awk -F': ' '{print $2}')" || return 1
    [ "$links" = "lo" ]
}

# Re-executes the calling script under in-private-network unless it already
# runs in a namespace with lo alone. Call with the script and its arguments:
#     wine_session_require_private_network "$0" "$@"
wine_session_require_private_network() {
    if wine_session_network_is_private; then return 0; fi
    if [ -n "${VORNICK_WINE_REEXECUTED:-}" ]; then
        fail "still not in a private network namespace after in-private-network"
    fi
    export VORNICK_WINE_REEXECUTED=1
    exec "$wine_session_tools_dir/in-private-network" "$@"
}

# Registers a command that the session's end runs before it stops Wine (the
# last registered runs first), for helpers such as an HTTP server.
wine_session_defer() {
    wine_session_deferred+=("$*")
}

# Runs a Wine program with a bound: wine_run TIMEOUT_SECONDS PROGRAM [ARG...].
# Standard input is closed so that no Wine program waits on the terminal.
wine_run() {
    local timeout="$1"
    shift
    timeout -k 5 "$timeout" wine "$@" </dev/null
}

# The Linux path of C: in the session's prefix.
wine_drive_c() {
    echo "$WINEPREFIX/drive_c"
}

# Runs a Windows program whose output a test reads in a command
# substitution; keeps its status and standard error in files of the session
# for wine_program_failure, since the substitution's subshell loses them.
#     got="$(wine_program TIMEOUT PROGRAM [ARGUMENT...])"
wine_program() {
    local timeout="$1" status=0
    shift
    wine_run "$timeout" "$@" 2>"$WINE_SESSION_DIR/program.err" || status=$?
    echo "$status" >"$WINE_SESSION_DIR/program.status"
    return "$status"
}

# Describes the last wine_program run, given the output it printed.
wine_program_failure() {
    echo "status $(cat "$WINE_SESSION_DIR/program.status" 2>/dev/null), output '$1'," \
        "errors '$(cat "$WINE_SESSION_DIR/program.err" 2>/dev/null)'"
}

# Wine processes of this session running PROGRAM, counted from /proc: their
# environment holds this session's WINEPREFIX.
wine_count_processes() {
    local program="$1" count=0 pid command environment
    for pid in /proc/[0-9]*; do
        command="$(tr '\0' ' ' 2>/dev/null <"$pid/cmdline")" || continue
        [[ "${command,,}" == *"${program,,}"* ]] || continue
        environment="$(tr '\0' '\n' 2>/dev/null <"$pid/environ")" || continue
        [[ $'\n'"$environment"$'\n' == *$'\n'"WINEPREFIX=$WINEPREFIX"$'\n'* ]] || continue
        count=$((count + 1))
    done
    echo "$count"
}

# The wineserver's socket for the prefix, which exists once it accepts
# clients: DIR/server-DEV-INODE/socket, DEV and INODE of the prefix directory
# in hexadecimal. Upstream Wine's DIR is /tmp/.wine-UID; Debian's wineserver
# makes DIR with mkdtemp as $TMPDIR/wine-XXXXXX and writes its name into
# $WINEPREFIX/wineserver.
wine_session_server_socket() {
    local dev ino dir
    read -r dev ino < <(stat -c '%d %i' "$WINEPREFIX")
    if [ -r "$WINEPREFIX/wineserver" ]; then
        dir="$(cat "$WINEPREFIX/wineserver")"
        case "$dir" in
            /*) ;;
            *) dir="${TMPDIR:-/tmp}/$dir" ;;
        esac
    else
        dir="/tmp/.wine-$(id -u)"
    fi
    printf '%s/server-%x-%x/socket' "$dir" "$dev" "$ino"
}

wine_session_server_ready() {
    [ -S "$(wine_session_server_socket)" ]
}

wine_session_start() {
    command -v wine >/dev/null || fail "wine is not installed"
    command -v wineserver >/dev/null || fail "wineserver is not installed"
    WINE_SESSION_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vornick-wine.XXXXXX")" ||
        fail "cannot make a session directory"
    export WINE_SESSION_DIR
    export WINEPREFIX="$WINE_SESSION_DIR/prefix"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # Debian's wineserver leaves its socket directory in $TMPDIR behind, even
    # after a clean exit: keep it inside the session directory.
    export TMPDIR="$WINE_SESSION_DIR"
    trap wine_session_stop EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # wineserver -f -p exits at once in a directory that does not exist.
    mkdir -p "$WINEPREFIX"

    local started=$SECONDS
    # wineboot starts the prefix's own wineserver and background processes;
    # the prefix is ready only once they have all gone (wineserver -w).
    # Before that, sc create can return 0 and create nothing.
    timeout -k 5 "${VORNICK_WINE_TIMEOUT:-120}" wineboot -i \
        >"$WINE_SESSION_DIR/wineboot.log" 2>&1 </dev/null ||
        fail "wineboot -i failed (status $?); see $WINE_SESSION_DIR/wineboot.log"
    timeout -k 5 60 wineserver -w || fail "the wineserver of wineboot did not end within 60 s"

    # The session's own wineserver, in this network namespace, persistent so
    # that services outlive the wine commands that talk to them.
    rm -f "$WINEPREFIX/wineserver"
    # The bound on its life catches a session whose script was killed before
    # it could stop the server (a test runner's time-out).
    timeout -k 5 "${VORNICK_WINE_SESSION_LIMIT:-1800}" wineserver -f -p \
        >"$WINE_SESSION_DIR/wineserver.log" 2>&1 </dev/null &
    WINE_SESSION_SERVER_PID=$!
    server_up_or_gone() {
        wine_session_server_ready || ! kill -0 "$WINE_SESSION_SERVER_PID" 2>/dev/null
    }
    wait_until 30 server_up_or_gone ||
        fail "the wineserver did not open $(wine_session_server_socket) within 30 s"
    kill -0 "$WINE_SESSION_SERVER_PID" 2>/dev/null ||
        fail "the wineserver ended at start: $(cat "$WINE_SESSION_DIR/wineserver.log")"

    # The first wine command starts Wine's background processes (services,
    # plug and play, ...), which inherit its output: give them /dev/null, so
    # that later commands whose output a test reads return at once.
    # Wine's event log stores nothing; with WINE_SESSION_TRACE_EVENTS=1 the
    # services (started by that first command's service manager, whose
    # debug settings and standard error they inherit) trace each call.
    local first_debug=-all first_errors=/dev/null
    if [ "${WINE_SESSION_TRACE_EVENTS:-}" = 1 ]; then
        first_debug=fixme+advapi,trace+eventlog
        first_errors="$WINE_SESSION_DIR/services.trace"
    fi
    WINEDEBUG=$first_debug timeout -k 5 60 wine cmd /c exit >/dev/null 2>"$first_errors" </dev/null ||
        fail "the first wine command failed (status $?)"
    note "wine session ready in $((SECONDS - started)) s: $WINEPREFIX"
}

wine_session_stop() {
    local status=$?
    trap - EXIT INT TERM
    local i
    for ((i = ${#wine_session_deferred[@]} - 1; i >= 0; i--)); do
        eval "${wine_session_deferred[i]}" >/dev/null 2>&1 || true
    done
    if [ -n "$WINE_SESSION_SERVER_PID" ]; then
        # -k kills every process of the prefix, services included, and the
        # server itself. Should the server outlive it, TERM reaches it
        # through timeout, which forwards the signal; KILL comes last.
        timeout -k 2 20 wineserver -k >/dev/null 2>&1 || true
        wine_session_server_gone() { ! kill -0 "$WINE_SESSION_SERVER_PID" 2>/dev/null; }
        if ! wait_until 10 wine_session_server_gone; then
            kill -TERM "$WINE_SESSION_SERVER_PID" 2>/dev/null || true
            wait_until 5 wine_session_server_gone || kill -KILL "$WINE_SESSION_SERVER_PID" 2>/dev/null || true
        fi
        wait "$WINE_SESSION_SERVER_PID" 2>/dev/null || true
    fi
    if [ -n "$WINE_SESSION_DIR" ]; then
        if [ "${VORNICK_WINE_KEEP:-}" = 1 ]; then
            note "kept $WINE_SESSION_DIR"
        else
            rm -rf "$WINE_SESSION_DIR"
        fi
    fi
    exit "$status"
}

# The events the session's services reported so far, one line each:
# "TYPE ID TEXT", TYPE 0x0001 for an error, 0x0004 for information, and the
# text as Wine's trace shows it (a line end as \n, a letter outside ASCII as
# \XXXX, a backslash doubled). Needs WINE_SESSION_TRACE_EVENTS=1: each
# ReportEventW call traces its type and id, then its text.
wine_session_events() {
    tr -d '\r' <"$WINE_SESSION_DIR/services.trace" | awk '
        /fixme:advapi:ReportEventW \(/ { split($0, f, ","); call = f[2] " " f[4]; next }
        /eventlog:ReportEventW L"/ && call != "" {
            text = $0; sub(/^[^"]*"/, "", text); sub(/"$/, "", text); print call " " text; call = "" }'
}

# Driver: run a command inside a fresh session.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -u
    if [ $# -eq 0 ]; then
        echo "usage: $0 COMMAND [ARGUMENT...]" >&2
        exit 2
    fi
    wine_session_require_private_network "$0" "$@"
    wine_session_start
    "$@"
fi
