#!/bin/bash
# The package installed into a folder outside the ANSI code page, and the
# configuration saved in each encoding an editor offers, under Wine.
#
#     tests/windows/install_folder_e2e.sh --service EXE --client EXE --controller EXE
#
# EXE after --service is the vornick-controller.exe to package, after
# --client the vornickctl.exe; the one after --controller is
# service_control.exe.
#
# In a private network namespace and Wine session of its own: installs the
# package with INSTALLDIR=C:\Dienste\Vornick Ω\, then, for each of UTF-8,
# UTF-8 with a mark, UTF-16 LE with a mark and the ANSI code page
# (Windows-1252 under Wine's default locale), writes the installed
# configuration naming an engine version file and a model directory whose
# names are not ASCII, restarts the service and asks both versions. Exit
# status 0, or 1 with a "FAIL:" line at the first expectation that does not
# hold.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/wine-session.sh"

usage() {
    sed -n '4,9p' "$0" >&2
    exit 2
}

service_exe=""
client_exe=""
controller_exe=""
original_args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --service) service_exe="${2:?}"; shift 2 ;;
        --client) client_exe="${2:?}"; shift 2 ;;
        --controller) controller_exe="${2:?}"; shift 2 ;;
        *) usage ;;
    esac
done
{ [ -n "$service_exe" ] && [ -n "$client_exe" ] && [ -n "$controller_exe" ]; } || usage
for program in "$service_exe" "$client_exe" "$controller_exe"; do
    [ -f "$program" ] || fail "no such program: $program"
done
service_exe="$(realpath "$service_exe")"
client_exe="$(realpath "$client_exe")"
controller_exe="$(realpath "$controller_exe")"

wine_session_require_private_network "$0" "${original_args[@]}"

readonly service_name="VornickController"
readonly port=55569
client=(python3 "$here/protocol_client.py")

wine_session_start
test_started=$SECONDS
step() {
    note "$(printf '%3d s  %s' $((SECONDS - test_started)) "$*")"
}

packages="$(wine_drive_c)/VornickMsi"
mkdir -p "$packages"
"$root/packaging/windows/build-msi.sh" "$service_exe" "$client_exe" \
    "$root/packaging/windows/VornickServices.cfg" 1.0.0 "$packages" >/dev/null ||
    fail "build-msi.sh failed"
cp "$controller_exe" "$packages/service_control.exe"

control() {
    wine_program 60 'C:\VornickMsi\service_control.exe' "$@"
}
expect_state() {
    local got
    got="$(control wait "$service_name" "$1" 30000)" && return 0
    if [ -z "$got" ]; then
        got="$(control wait "$service_name" "$1" 30000)" && return 0
    fi
    fail "the service did not reach state $1: $(wine_program_failure "$got")"
}

step "install into C:\\Dienste\\Vornick Ω\\"
# Wine reads its command line in the locale's character set.
status=0
LC_ALL=C.UTF-8 wine_run 180 msiexec /i 'C:\VornickMsi\vornick-controller-1.0.0-x64.msi' \
    'INSTALLDIR=C:\Dienste\Vornick Ω\' /qn >"$WINE_SESSION_DIR/msiexec.log" 2>&1 || status=$?
[ "$status" = 0 ] || fail "msiexec exited with $status: $(cat "$WINE_SESSION_DIR/msiexec.log")"
program_dir="$(wine_drive_c)/Dienste/Vornick Ω"
[ -f "$program_dir/vornick-controller.exe" ] || fail "nothing installed in $program_dir"
expect_state RUNNING
"${client[@]}" wait "$port" 30 || fail "the installed service does not listen on $port"
# The installed configuration is read (its model directory, not the
# built-in default), though the folder's name has no ANSI form.
"${client[@]}" exchange "$port" 'get_engine_version\r\n\r\n' '0.0.0\r\n\r\n' 30 ||
    fail "engine version with the installed configuration"
mkdir -p "$(wine_drive_c)/ProgramData/VornickServices/config/ENG"
printf '1.2.3\n' >"$(wine_drive_c)/ProgramData/VornickServices/config/ENG/version.txt"
"${client[@]}" exchange "$port" 'get_model_version\r\nlangCode=ENG\r\n\r\n' '1.2.3\r\n\r\n' 30 ||
    fail "the service installed in a non-ASCII folder does not read its configuration"

# One configuration per encoding; each names its own directory, so that a
# value read wrong cannot pass for a value read right.
write_and_restart() {
    local encoding="$1" directory="$2" version="$3" text
    local data="$(wine_drive_c)/VData/$directory"
    mkdir -p "$data/models/ENG"
    printf '%s\n' "$version" >"$data/version.txt"
    printf '%s\n' "$version-model" >"$data/models/ENG/version.txt"
    text=$(printf '[Controller]\r\nspeechEngineVersionFilePath=C:\\VData\\%s\\version.txt\r\n[Downloader]\r\nspeechModelExtractPath=C:\\VData\\%s\\models\\\r\n' \
        "$directory" "$directory")
    case "$encoding" in
        utf-8) printf '%s' "$text" ;;
        utf-8-mark) printf '\xEF\xBB\xBF%s' "$text" ;;
        utf-16le-mark) printf '\xFF\xFE'; printf '%s' "$text" | iconv -f UTF-8 -t UTF-16LE ;;
        ansi) printf '%s' "$text" | iconv -f UTF-8 -t WINDOWS-1252 ;;
    esac >"$program_dir/VornickServices.cfg"
    wine_run 60 sc stop "$service_name" >/dev/null 2>&1 || true
    expect_state STOPPED
    wine_run 60 sc start "$service_name" >/dev/null || fail "sc start failed"
    expect_state RUNNING
    "${client[@]}" wait "$port" 30 || fail "$encoding: the service does not listen again"
    "${client[@]}" exchange "$port" 'get_engine_version\r\n\r\n' "$version\\r\\n\\r\\n" 30 ||
        fail "$encoding: engine version from C:\\VData\\$directory"
    "${client[@]}" exchange "$port" 'get_model_version\r\nlangCode=ENG\r\n\r\n' \
        "$version-model\\r\\n\\r\\n" 30 || fail "$encoding: model version from C:\\VData\\$directory\\models"
}

step "configuration in UTF-8"
write_and_restart utf-8 'modèles Ω 8' 8.0.0
step "configuration in UTF-8 with a mark"
write_and_restart utf-8-mark 'modèles Ω 8m' 8.0.1
step "configuration in UTF-16 LE with a mark"
write_and_restart utf-16le-mark 'modèles Ω 16' 16.0.0
step "configuration in the ANSI code page"
write_and_restart ansi 'modèles ansi' 1252.0.0

step "remove"
wine_run 180 msiexec /x 'C:\VornickMsi\vornick-controller-1.0.0-x64.msi' /qn >/dev/null 2>&1 ||
    fail "the removal failed"
step "passed"
