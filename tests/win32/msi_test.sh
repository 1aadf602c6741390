#!/bin/bash
# Test of the Windows installer under Wine: install, upgrade, removal.
#
#     tests/win32/msi_test.sh --service EXE --client EXE --controller EXE [--scm-only]
#
# EXE after --service is the vornick-controller.exe to package, after
# --client the vornickctl.exe; the one after --controller is
# service_control.exe. --scm-only leaves out the
# requests on the service's port (for a stand-in service that does not serve them)
# and checks only what the service manager and the files show.
#
# Builds three packages with packaging/windows/build-msi.sh, 1.0.0 twice
# (a rebuild of the same version) and 1.0.1, and in a private network namespace
# and Wine session of its own checks: the installed files, directories and
# service registration; the service running and answering; an edit of the
# installed configuration surviving the same-version and the higher-version
# upgrade, after each of which one product is left; the registry values the
# installer writes (event source, recovery, quoted ImagePath, PATH, the
# Uninstall key's InstallLocation); the File table's versions, those of
# the programs' VERSIONINFO; the system PATH holding the client's folder
# once after the installation and each upgrade, found by Wine's cmd, and
# exactly as before after the removal;
# removal unregistering and stopping the service and
# keeping the edited configuration; then the package installed into
# C:\Dienste\Vornick Ω\ with the configuration saved as UTF-8, UTF-8 with
# a mark, UTF-16 LE with a mark and in the ANSI code page (Windows-1252
# under Wine's default locale), each naming directories that are not ASCII;
# an upgrade and a removal that find that folder without INSTALLDIR=. Exit
# status 0, or 1 with a "FAIL:" line
# at the first expectation that does not hold.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$here/wine-session.sh"

usage() {
    sed -n '4,10p' "$0" >&2
    exit 2
}

service_exe=""
client_exe=""
controller_exe=""
scm_only=0
original_args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        --service) service_exe="${2:?}"; shift 2 ;;
        --client) client_exe="${2:?}"; shift 2 ;;
        --controller) controller_exe="${2:?}"; shift 2 ;;
        --scm-only) scm_only=1; shift ;;
        *) usage ;;
    esac
done
{ [ -n "$service_exe" ] && [ -n "$client_exe" ] && [ -n "$controller_exe" ]; } || usage
[ -f "$service_exe" ] || fail "no such program: $service_exe"
[ -f "$client_exe" ] || fail "no such program: $client_exe"
[ -f "$controller_exe" ] || fail "no such program: $controller_exe"
service_exe="$(realpath "$service_exe")"
controller_exe="$(realpath "$controller_exe")"
client_exe="$(realpath "$client_exe")"

wine_session_require_private_network "$0" "${original_args[@]}"

readonly service_name="VornickController"
# The service's port, as the protocol's header gives it.
readonly port="$(sed -n 's/^constexpr uint16_t kCommandPort = \([0-9]*\);$/\1/p' "$root/src/protocol/protocol.h")"
readonly service_key='HKLM\System\CurrentControlSet\Services\VornickController'
readonly uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
client=(python3 "$here/protocol_client.py")

wine_session_start
test_started=$SECONDS

step() {
    note "$(printf '%3d s  %s' $((SECONDS - test_started)) "$*")"
}

step "build 1.0.0, 1.0.0 again and 1.0.1"
packages="$(wine_drive_c)/VornickMsi"
mkdir -p "$packages"
build_package() {
    "$root/packaging/windows/build-msi.sh" "$service_exe" "$client_exe" \
        "$root/packaging/windows/VornickServices.cfg" "$1" "$2" >/dev/null ||
        fail "build-msi.sh $1 failed"
}
build_package 1.0.0 "$packages"
build_package 1.0.0 "$packages/rebuilt"
build_package 1.0.1 "$packages"
# Each build is a product of its own (a new product code), as a rebuild is.
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
[ "$(product_code "$packages/vornick-controller-1.0.0-x64.msi")" != \
    "$(product_code "$packages/rebuilt/vornick-controller-1.0.0-x64.msi")" ] ||
    fail "the rebuilt package has the first one's product code"
cp "$controller_exe" "$packages/service_control.exe"

# What Wine cannot show, read from the package's tables: Wine's removal of a
# service stops it whether or not the package asks for a stop on removal.
# ServiceControl events: start on install (1), stop on install (2), stop on
# removal (32), delete on removal (128).
expect_table_row() {
    local table="$1" row="$2" rows
    rows="$(msiinfo export "$packages/vornick-controller-1.0.0-x64.msi" "$table" | tr -d '\r')"
    grep -qxF "$row" <<<"$rows" || fail "the package's $table table has no row '$row'"
}
expect_table_row ServiceControl $'ServiceStartStop\tVornickController\t163\t\t1\tServiceProgram'
expect_table_row Component \
    $'ServiceConfiguration\t{2037D3B8-900D-4628-B906-969D6EC6C620}\tINSTALLDIR\t400\t\tServiceConfigurationFile'
# Wine's installer skips the service configuration tables; Windows applies
# the recovery through them (restart after 5 s, 5 s, 60 s, reset after a
# day; also on a stop with an error), the registry values checked below
# stand in for them under Wine.
expect_table_row MsiServiceConfigFailureActions \
    $'ServiceRecovery\tVornickController\t5\t86400\t\t\t1[~]1[~]1\t5000[~]5000[~]60000\tServiceProgram'
expect_table_row MsiServiceConfig $'ServiceRecoveryOnErrorStop\tVornickController\t5\t4\t1\tServiceProgram'
# Wine's installer ignores access lists; Windows gives the data directories,
# which LocalSystem writes into, a protected list without write access for
# Users.
data_acl='D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
expect_table_row MsiLockPermissionsEx $'DownloadDirectoryAccess\tDATADIR\tCreateFolder\t'"$data_acl"$'\t'
expect_table_row MsiLockPermissionsEx $'ModelDirectoryAccess\tMODELDIR\tCreateFolder\t'"$data_acl"$'\t'
# Each program is versioned, so that Windows Installer compares versions on
# upgrade: the version of its VERSIONINFO (read here from the fixed part's
# signature 0xFEEF04BD) and its language, US English; the configuration
# stays unversioned (it is never overwritten anyway).
pe_file_version() {
    python3 - "$1" <<'PYTHON'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no VS_FIXEDFILEINFO")
ms, ls = struct.unpack_from("<II", data, at + 8)
print(f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
PYTHON
}
file_rows="$(msiinfo export "$packages/vornick-controller-1.0.1-x64.msi" File | tr -d '\r')"
for program in "$service_exe:vornick-controller.exe" "$client_exe:vornickctl.exe"; do
    want="$(pe_file_version "${program%%:*}")" || fail "no file version in ${program%%:*}"
    got="$(awk -F'\t' -v name="${program#*:}" '$3 == name { print $5 " " $6 }' <<<"$file_rows")"
    [ "$got" = "$want 1033" ] || fail "File table: ${program#*:} has version and language '$got', expected '$want 1033'"
done
[ "$(awk -F'\t' '$3 == "VornickServices.cfg" { print $5 }' <<<"$file_rows")" = "" ] ||
    fail "the configuration file has a version in the File table"

program_dir="$(wine_drive_c)/Program Files/VornickServices"
data_dir="$(wine_drive_c)/ProgramData/VornickServices"
installed_config="$program_dir/VornickServices.cfg"

msiexec() {
    local status=0
    wine_run 180 msiexec "$@" /qn >"$WINE_SESSION_DIR/msiexec.log" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "msiexec $* exited with $status: $(cat "$WINE_SESSION_DIR/msiexec.log")"
}

control() {
    wine_program 60 'C:\VornickMsi\service_control.exe' "$@"
}

# Waits for a state; a run without any output is repeated once (see
# service_e2e.sh).
expect_state() {
    local got
    got="$(control wait "$service_name" "$1" 30000)" && return 0
    if [ -z "$got" ]; then
        note "service_control printed nothing ($(wine_program_failure "$got")); once more"
        got="$(control wait "$service_name" "$1" 30000)" && return 0
    fi
    fail "the service did not reach state $1: $(wine_program_failure "$got")"
}

# Prints the value of NAME under KEY as reg query shows it ("NAME TYPE
# DATA"), nothing when it is missing. awk reads to the end, so that no
# writer of the pipe dies of SIGPIPE.
registry_value() {
    { wine_run 30 reg query "$1" /v "$2" 2>/dev/null || true; } | tr -d '\r' |
        awk -v name="$2" '$1 == name && !found { $1 = ""; $2 = ""; sub(/^ +/, ""); print; found = 1 }'
}

expect_registry_value() {
    local got
    got="$(registry_value "$service_key" "$1")"
    [ "$got" = "$2" ] || fail "$service_key $1 is '$got', expected '$2'"
}

service_registered() {
    wine_run 30 reg query "$service_key" >/dev/null 2>&1
}

# DisplayVersion of every installed product named "Vornick Controller".
installed_versions() {
    { wine_run 60 reg query "$uninstall_key" /s 2>/dev/null || true; } | tr -d '\r' | awk '
        /^HKEY_/ { name = ""; version = ""; next }
        $1 == "DisplayName" { $1 = ""; $2 = ""; sub(/^ +/, ""); name = $0 }
        $1 == "DisplayVersion" { version = $3 }
        name == "Vornick Controller" && version != "" { print version; name = "" }'
}

# InstallLocation of the installed product named "Vornick Controller".
install_location() {
    { wine_run 60 reg query "$uninstall_key" /s 2>/dev/null || true; } | tr -d '\r' | awk '
        /^HKEY_/ { name = ""; location = ""; next }
        $1 == "DisplayName" { $1 = ""; $2 = ""; sub(/^ +/, ""); name = $0 }
        $1 == "InstallLocation" { $1 = ""; $2 = ""; sub(/^ +/, ""); location = $0 }
        name == "Vornick Controller" && location != "" { print location; name = "" }'
}

environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
system_path() { registry_value "$environment_key" PATH; }
original_path="$(system_path)"
[ -n "$original_path" ] || fail "the prefix has no system PATH"

# The client's folder once, in front of the PATH the system had before, and
# the client found through it by Wine's cmd.
expect_client_on_path() {
    local folder="$1" got
    got="$(system_path)"
    [ "$got" = "$folder;$original_path" ] ||
        fail "the system PATH is '$got', expected '$folder;$original_path'"
    got="$(wine_run 60 cmd /c vornickctl --version 2>&1 | tr -d '\r')" || true
    [ "$got" = "$(wine_run 60 "$folder\vornickctl.exe" --version 2>&1 | tr -d '\r')" ] && [ -n "$got" ] ||
        fail "cmd does not find vornickctl on PATH: '$got'"
}

expect_path_restored() {
    local got
    got="$(system_path)"
    [ "$got" = "$original_path" ] || fail "the system PATH is '$got' after the removal, expected '$original_path'"
}

expect_installed() {
    local got
    got="$(installed_versions | sort | tr '\n' ' ')"
    [ "$got" = "$*${*:+ }" ] || fail "installed products: '$got', expected '$*'"
}

expect_engine_version() {
    [ "$scm_only" = 1 ] && return 0
    "${client[@]}" wait "$port" 30 || fail "the installed service does not listen on $port"
    "${client[@]}" exchange "$port" 'get_engine_version\r\n\r\n' "$1\\r\\n\\r\\n" 30 ||
        fail "engine version request"
}

step "install 1.0.0"
msiexec /i 'C:\VornickMsi\vornick-controller-1.0.0-x64.msi'
service_registered || fail "no registry key $service_key after the installation"
expect_registry_value Start 0x2
expect_registry_value Type 0x10
expect_registry_value ObjectName LocalSystem
expect_registry_value ImagePath '"C:\Program Files\VornickServices\vornick-controller.exe"'
# Restart after 5 s, 5 s, then 60 s, the count reset after a day
# (SERVICE_FAILURE_ACTIONS as the service manager stores it), also when the
# service stops with an error rather than by a crash.
expect_registry_value FailureActions \
    '8051010000000000000000000300000014000000010000008813000001000000881300000100000060EA0000'
expect_registry_value FailureActionsOnNonCrashFailures '0x1'
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\VornickController'
[ "$(registry_value "$source_key" EventMessageFile)" = \
    'C:\Program Files\VornickServices\vornick-controller.exe' ] ||
    fail "event source message file: '$(registry_value "$source_key" EventMessageFile)'"
[ "$(registry_value "$source_key" TypesSupported)" = '0x7' ] ||
    fail "event source types: '$(registry_value "$source_key" TypesSupported)'"
expect_client_on_path 'C:\Program Files\VornickServices\'
[ "$(install_location)" = 'C:\Program Files\VornickServices\' ] ||
    fail "the Uninstall key's InstallLocation is '$(install_location)'"
[ -f "$program_dir/vornick-controller.exe" ] || fail "vornick-controller.exe is not installed"
# The packaged programs are the builds stripped (strip stamps the time
# into the header, so the code is compared): no symbols, no debug sections.
expect_stripped_build() {
    local built="$1" installed="$2" section="$WINE_SESSION_DIR/section"
    [ -f "$installed" ] || fail "$installed is not installed"
    x86_64-w64-mingw32-objcopy -O binary -j .text "$built" "$section.built"
    x86_64-w64-mingw32-objcopy -O binary -j .text "$installed" "$section.installed"
    cmp -s "$section.built" "$section.installed" || fail "$installed is not the build of $built"
    ! x86_64-w64-mingw32-objdump -h "$installed" | grep -q '\.debug_' ||
        fail "$installed has debug sections"
    x86_64-w64-mingw32-objdump -t "$installed" | grep -q 'no symbols' || fail "$installed has symbols"
}
expect_stripped_build "$service_exe" "$program_dir/vornick-controller.exe"
expect_stripped_build "$client_exe" "$program_dir/vornickctl.exe"
sed 's/\r*$/\r/' "$root/packaging/windows/VornickServices.cfg" | cmp -s - "$installed_config" ||
    fail "the installed configuration is not packaging/windows/VornickServices.cfg with CR LF"
[ -d "$data_dir" ] || fail "C:\\ProgramData\\VornickServices was not made"
[ -d "$data_dir/config" ] || fail "C:\\ProgramData\\VornickServices\\config was not made"
expect_installed 1.0.0
expect_state RUNNING
printf '1.0.0\n' >"$program_dir/version.txt"
expect_engine_version 1.0.0

step "edit the installed configuration"
printf '9.9.9\n' >"$data_dir/edited-version.txt"
sed -i 's/^speechEngineVersionFilePath=.*/speechEngineVersionFilePath=C:\\ProgramData\\VornickServices\\edited-version.txt\r/' \
    "$installed_config"
printf '; edited after the installation\r\n' >>"$installed_config"
grep -q 'edited-version.txt' "$installed_config" || fail "the test could not edit the configuration"
edited="$WINE_SESSION_DIR/edited.cfg"
cp "$installed_config" "$edited"
expect_engine_version 9.9.9

step "upgrade to a rebuilt 1.0.0"
msiexec /i 'C:\VornickMsi\rebuilt\vornick-controller-1.0.0-x64.msi'
expect_installed 1.0.0
cmp -s "$edited" "$installed_config" || fail "the same-version upgrade replaced the edited configuration"
service_registered || fail "no registry key $service_key after the same-version upgrade"
expect_client_on_path 'C:\Program Files\VornickServices\'
expect_state RUNNING
expect_engine_version 9.9.9

step "upgrade to 1.0.1"
msiexec /i 'C:\VornickMsi\vornick-controller-1.0.1-x64.msi'
expect_installed 1.0.1
cmp -s "$edited" "$installed_config" || fail "the upgrade replaced the edited configuration"
service_registered || fail "no registry key $service_key after the upgrade"
expect_registry_value ImagePath '"C:\Program Files\VornickServices\vornick-controller.exe"'
expect_client_on_path 'C:\Program Files\VornickServices\'
[ "$(install_location)" = 'C:\Program Files\VornickServices\' ] ||
    fail "the Uninstall key's InstallLocation after the upgrade is '$(install_location)'"
expect_state RUNNING
expect_engine_version 9.9.9
[ "$(wine_count_processes vornick-controller.exe)" = 1 ] ||
    fail "$(wine_count_processes vornick-controller.exe) service processes run after the upgrade, expected 1"

step "an older package cannot remove the upgraded product"
# The upgrade removed the product of the 1.0.0 package: naming that file
# for a removal fails (Windows: 1605, product not installed; Wine: 1603; a
# Linux exit status shows only the low byte) and changes nothing.
status=0
wine_run 180 msiexec /x 'C:\VornickMsi\vornick-controller-1.0.0-x64.msi' /qn >/dev/null 2>&1 || status=$?
[ "$status" != 0 ] || fail "msiexec /x with the 1.0.0 package succeeded"
expect_installed 1.0.1
service_registered || fail "the removal with an older package unregistered the service"

step "remove"
msiexec /x 'C:\VornickMsi\vornick-controller-1.0.1-x64.msi'
registration_gone() { ! service_registered; }
wait_until 20 registration_gone || fail "$service_key is still there after the removal"
expect_installed
[ ! -e "$program_dir/vornick-controller.exe" ] || fail "vornick-controller.exe is still installed"
[ ! -e "$program_dir/vornickctl.exe" ] || fail "vornickctl.exe is still installed"
[ -z "$(registry_value "$source_key" EventMessageFile)" ] || fail "the event source is still registered"
expect_path_restored
cmp -s "$edited" "$installed_config" || fail "the removal did not keep the edited configuration"
no_service_process() { [ "$(wine_count_processes vornick-controller.exe)" = 0 ]; }
wait_until 20 no_service_process || fail "the service still runs after the removal"
if [ "$scm_only" = 0 ]; then
    "${client[@]}" closed "$port" 10 || fail "port $port still open after the removal"
fi

# The package in a folder outside the ANSI code page, and the
# configuration saved in each encoding an editor offers.
if [ "$scm_only" = 0 ]; then
    step "install into C:\\Dienste\\Vornick Ω\\"
    # Wine reads its command line in the locale's character set.
    LC_ALL=C.UTF-8 msiexec /i 'C:\VornickMsi\vornick-controller-1.0.0-x64.msi' 'INSTALLDIR=C:\Dienste\Vornick Ω\'
    program_dir="$(wine_drive_c)/Dienste/Vornick Ω"
    [ -f "$program_dir/vornick-controller.exe" ] || fail "nothing installed in $program_dir"
    expect_state RUNNING
    "${client[@]}" wait "$port" 30 || fail "the installed service does not listen on $port"
    # The installed configuration is read, though the folder's name has no
    # ANSI form: the version file and model directory it names, not the
    # built-in defaults (the version file is the one written above).
    "${client[@]}" exchange "$port" 'get_engine_version\r\n\r\n' '1.0.0\r\n\r\n' 30 ||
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
        # Wine's service manager now and then fails a start under load that
        # succeeds when asked again; a second failure is the test's.
        local started
        if ! started=$(wine_run 60 sc start "$service_name" 2>&1); then
            echo "-- sc start failed once ($started); asking again"
            wine_run 60 sc stop "$service_name" >/dev/null 2>&1 || true
            expect_state STOPPED
            started=$(wine_run 60 sc start "$service_name" 2>&1) || fail "sc start failed: $started"
        fi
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

    # An upgrade and a removal without INSTALLDIR= find the folder the
    # product was installed in: the service and the last configuration stay
    # there, nothing goes to the default folder.
    step "upgrade the product in C:\\Dienste\\Vornick Ω\\ to 1.0.1"
    kept="$WINE_SESSION_DIR/kept.cfg"
    cp "$program_dir/VornickServices.cfg" "$kept"
    msiexec /i 'C:\VornickMsi\vornick-controller-1.0.1-x64.msi'
    expect_installed 1.0.1
    [ ! -e "$(wine_drive_c)/Program Files/VornickServices/vornick-controller.exe" ] ||
        fail "the upgrade installed into the default folder"
    # (reg shows the letters outside ASCII in the locale's character set:
    # the ASCII part is compared.)
    [[ "$(install_location)" == 'C:\Dienste\Vornick '*'\' ]] ||
        fail "the Uninstall key's InstallLocation is '$(install_location)'"
    path_now="$(system_path)"
    [[ "$path_now" == 'C:\Dienste\Vornick '*"\;$original_path" && "$path_now" != *VornickServices* ]] ||
        fail "the system PATH is '$path_now', expected the folder in C:\\Dienste once before '$original_path'"
    cmp -s "$kept" "$program_dir/VornickServices.cfg" || fail "the upgrade replaced the configuration"
    expect_state RUNNING
    "${client[@]}" wait "$port" 30 || fail "the upgraded service does not listen on $port"
    "${client[@]}" exchange "$port" 'get_engine_version\r\n\r\n' '1252.0.0\r\n\r\n' 30 ||
        fail "the upgraded service does not read the configuration in C:\\Dienste\\Vornick Ω\\"

    step "remove"
    msiexec /x 'C:\VornickMsi\vornick-controller-1.0.1-x64.msi'
    wait_until 20 registration_gone || fail "$service_key is still there after the removal"
    expect_installed
    [ ! -e "$program_dir/vornick-controller.exe" ] || fail "vornick-controller.exe is still in $program_dir"
    [ ! -e "$program_dir/vornickctl.exe" ] || fail "vornickctl.exe is still in $program_dir"
    cmp -s "$kept" "$program_dir/VornickServices.cfg" || fail "the removal did not keep the configuration"
    expect_path_restored
fi

step "passed"
