#!/bin/bash
# Builds the Windows installer of the service with msitools' wixl.
#
#     packaging/windows/build-msi.sh EXE CLIENT CFG VERSION OUTDIR
#
# EXE      the built vornick-controller.exe (static x86-64); packaged
#          stripped, the file itself is left as it is, for debugging
# CLIENT   the built vornickctl.exe, packaged stripped too
# CFG      the configuration to install beside it (packaging/windows/
#          VornickServices.cfg); installed with CR LF line ends
# VERSION  major.minor.build, each a number (MSI: at most 255.255.65535)
# OUTDIR   where vornick-controller-VERSION-x64.msi is written (made if
#          missing)
#
# Prints the package's path. A package of the same or a higher VERSION
# replaces the installed one.
#
# Signing: with VORNICK_SIGNING_PKCS12 set, both programs are signed after
# stripping and the package after packing (Authenticode, SHA-256, with
# osslsigncode), and without it the build says in one line that it is
# unsigned.
#   VORNICK_SIGNING_PKCS12         the certificate and its key, a PKCS#12 file
#   VORNICK_SIGNING_PASSWORD       its password (may be empty); passed to
#                                  osslsigncode in a file of the build's own,
#                                  never on a command line
#   VORNICK_SIGNING_TIMESTAMP_URL  an RFC 3161 time-stamp server (optional),
#                                  so that the signatures outlive the
#                                  certificate
set -euo pipefail

if [ $# -ne 5 ]; then
    sed -n '4,15p' "$0" >&2
    exit 2
fi
exe="$1"
client="$2"
config="$3"
version="$4"
outdir="$5"
strip="${VORNICK_STRIP:-x86_64-w64-mingw32-strip}"
windres="${VORNICK_WINDRES:-x86_64-w64-mingw32-windres}"
signing_pkcs12="${VORNICK_SIGNING_PKCS12:-}"
timestamp_url="${VORNICK_SIGNING_TIMESTAMP_URL:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fail() {
    echo "build-msi: $*" >&2
    exit 1
}

for tool in wixl msibuild msiinfo "$strip" "$windres"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages wixl, msitools and binutils-mingw-w64)"
done
if [ -n "$signing_pkcs12" ]; then
    command -v osslsigncode >/dev/null || fail "osslsigncode is missing (Debian package osslsigncode)"
    [ -f "$signing_pkcs12" ] || fail "no such certificate file: $signing_pkcs12"
fi
[ -f "$exe" ] || fail "no such file: $exe"
[ -f "$client" ] || fail "no such file: $client"
[ -f "$config" ] || fail "no such file: $config"
# The version goes into the package's XML source: digits and dots only.
[[ "$version" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] ||
    fail "version '$version' is not major.minor.build"
((BASH_REMATCH[1] <= 255 && BASH_REMATCH[2] <= 255 && BASH_REMATCH[3] <= 65535)) ||
    fail "version '$version' is out of range (at most 255.255.65535)"

mkdir -p "$outdir"
msi="$(cd "$outdir" && pwd)/vornick-controller-$version-x64.msi"

# The inputs are copied under fixed names into a directory of our own, so
# that nothing in the caller's paths reaches the XML source.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
"$strip" -o "$stage/vornick-controller.exe" "$exe" || fail "could not strip $exe"
"$strip" -o "$stage/vornickctl.exe" "$client" || fail "could not strip $client"

# Signs FILE in place. The password goes through a file in the stage
# directory (mode 0700, removed at exit), so that no process list shows it.
sign() {
    local file="$1" timestamp=()
    [ -z "$timestamp_url" ] || timestamp=(-ts "$timestamp_url")
    osslsigncode sign -pkcs12 "$signing_pkcs12" -readpass "$stage/signing-password" \
        -h sha256 -n "Vornick Controller" "${timestamp[@]}" \
        -in "$file" -out "$file.signed" >"$stage/sign.log" 2>&1 ||
        { cat "$stage/sign.log" >&2; fail "could not sign $(basename "$file")"; }
    mv "$file.signed" "$file"
}
if [ -n "$signing_pkcs12" ]; then
    (umask 077 && printf '%s' "${VORNICK_SIGNING_PASSWORD:-}" >"$stage/signing-password")
    sign "$stage/vornick-controller.exe"
    sign "$stage/vornickctl.exe"
else
    echo "build-msi: unsigned: no certificate given (VORNICK_SIGNING_PKCS12)" >&2
fi
sed 's/\r*$/\r/' "$config" >"$stage/VornickServices.cfg"

# wixl takes the files relative to the directory it runs in. It warns about
# the attributes it ignores (Permanent, NeverOverwrite); they are set below.
cp "$here/vornick-controller.wxs" "$stage/"
(cd "$stage" && wixl -a x64 -D "Version=$version" -o package.msi vornick-controller.wxs) \
    2>"$stage/wixl.log" || { cat "$stage/wixl.log" >&2; fail "wixl failed"; }

# Each program's file version and language, from its VERSIONINFO: wixl
# leaves both empty, and Windows Installer replaces an unversioned file on
# upgrade only when it was not changed since it was installed, a versioned
# one by comparing versions.
# Prints "VERSION LANGUAGE" of a program: FILEVERSION as a.b.c.d and the
# language of its first translation in decimal (0, neutral, when it has
# none); nothing when it has no version.
version_and_language() {
    local resources
    resources="$("$windres" -J coff -O rc -i "$1" 2>/dev/null)" || return 0
    awk '
        !version && $1 == "FILEVERSION" {
            line = $0; sub(/^[ \t]*FILEVERSION[ \t]*/, "", line); gsub(/[ \t]/, "", line)
            if (line ~ /^[0-9]+,[0-9]+,[0-9]+,[0-9]+$/) { gsub(/,/, ".", line); version = line }
        }
        !language && /VALUE "Translation",/ {
            line = $0; sub(/.*"Translation",[ \t]*/, "", line); sub(/[ \t]*,.*/, "", line)
            if (line ~ /^0x[0-9A-Fa-f]+$/) language = line
        }
        END { if (version) print version, (language ? language : "0") }' <<<"$resources"
}
for entry in ServiceProgramFile:vornick-controller.exe ClientProgramFile:vornickctl.exe; do
    file_id="${entry%%:*}"
    program="$stage/${entry#*:}"
    read -r program_version program_language < <(version_and_language "$program") || true
    [ -n "${program_version:-}" ] || fail "${entry#*:} has no file version in its VERSIONINFO"
    program_language=$((program_language))
    msibuild "$stage/package.msi" -q \
        "UPDATE \`File\` SET \`Version\` = '$program_version', \`Language\` = '$program_language' WHERE \`File\` = '$file_id'" ||
        fail "msibuild could not set the version of ${entry#*:}"
done

# The configuration component: 64-bit (256) + permanent (16) + never
# overwrite (128), so an edited file survives upgrades and removal.
msibuild "$stage/package.msi" -q \
    "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'ServiceConfiguration'" ||
    fail "msibuild could not set the configuration component's attributes"
# The data directories: the service writes into them as LocalSystem,
# unpacking archives whose entry names pick the files. Under ProgramData's
# inherited access any user could make files, directories or junctions in
# them and so steer what LocalSystem writes, and where. Give them an access
# list of their own instead (protected, not inherited): SYSTEM and
# Administrators full control, Users read and execute. wixl has no
# Permission elements; Windows Installer 5 applies this table when it
# creates the folders.
readonly data_acl='D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'
{
    printf 'MsiLockPermissionsEx\tLockObject\tTable\tSDDL\tCondition\r\n'
    printf 's72\ts72\ts32\tl0\tS255\r\n'
    printf 'MsiLockPermissionsEx\tMsiLockPermissionsEx\r\n'
    printf 'DownloadDirectoryAccess\tDATADIR\tCreateFolder\t%s\t\r\n' "$data_acl"
    printf 'ModelDirectoryAccess\tMODELDIR\tCreateFolder\t%s\t\r\n' "$data_acl"
} >"$stage/MsiLockPermissionsEx.idt"
(cd "$stage" && msibuild package.msi -i MsiLockPermissionsEx.idt) ||
    fail "msibuild could not add the data directories' access lists"

# The service's registry values, which wixl cannot write (it stores
# expandable and binary values as plain strings):
# - the event source of the Application log, with the service's executable
#   as its message file (it carries the message table) and information,
#   warning and error events (7);
# - ImagePath in quotes: the path holds a blank, and an unquoted one would
#   first be tried as C:\Program.exe (Wine's installer writes it unquoted;
#   these values are written after InstallServices, see below);
# - the recovery: FailureActions is SERVICE_FAILURE_ACTIONS as the service
#   manager stores it, reset period 86400 s, no reboot message, no command,
#   three actions at offset 0x14: restart (1) after 5000 ms, 5000 ms, then
#   60000 ms; FailureActionsOnNonCrashFailures makes the actions apply when
#   the service stops with a non-zero exit code, not only when it crashes.
readonly service_key='SYSTEM\CurrentControlSet\Services\VornickController'
readonly source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\VornickController'
# - the folder the product is installed in, read back below.
readonly product_key='SOFTWARE\Vornick Services\Vornick Controller'
readonly failure_actions='#x8051010000000000000000000300000014000000010000008813000001000000881300000100000060ea0000'
{
    printf 'Registry\tRoot\tKey\tName\tValue\tComponent_\r\n'
    printf 's72\ti2\tl255\tL255\tL0\ts72\r\n'
    printf 'Registry\tRegistry\r\n'
    printf 'EventSourceMessageFile\t2\t%s\tEventMessageFile\t#%%[#ServiceProgramFile]\tServiceProgram\r\n' "$source_key"
    printf 'EventSourceTypes\t2\t%s\tTypesSupported\t#7\tServiceProgram\r\n' "$source_key"
    printf 'ServiceImagePath\t2\t%s\tImagePath\t#%%"[#ServiceProgramFile]"\tServiceProgram\r\n' "$service_key"
    printf 'ServiceFailureActions\t2\t%s\tFailureActions\t%s\tServiceProgram\r\n' "$service_key" "$failure_actions"
    printf 'ServiceFailureActionsOnNonCrash\t2\t%s\tFailureActionsOnNonCrashFailures\t#1\tServiceProgram\r\n' "$service_key"
    printf 'InstallDirRecord\t2\t%s\tInstallDir\t[INSTALLDIR]\tServiceProgram\r\n' "$product_key"
} >"$stage/Registry.idt"
# vornickctl.exe's folder on the system PATH: "=-*" sets it at installation
# and removes it at removal, in the system's environment; ";[~]" puts it in
# front of the value already there. In front, not at the end: Wine's
# installer takes an entry out together with the separator after it, so a
# last entry leaves its separator behind, and every upgrade and removal
# would add a ';' (after which Wine's cmd finds nothing on PATH). An entry
# that is already there is not added again.
{
    printf 'Environment\tName\tValue\tComponent_\r\n'
    printf 's72\tl255\tL255\ts72\r\n'
    printf 'Environment\tEnvironment\r\n'
    printf 'ClientOnPath\t=-*PATH\t[INSTALLDIR];[~]\tClientProgram\r\n'
} >"$stage/Environment.idt"
(cd "$stage" && msibuild package.msi -i Registry.idt && msibuild package.msi -i Environment.idt) ||
    fail "msibuild could not add the registry values and the PATH entry"
# The same recovery the installer's own way, which Windows Installer 5
# applies through the service manager (ChangeServiceConfig2) at
# installation and reinstallation (events 1 + 4), so that it holds without
# a reboot; Wine's installer skips these tables, and the registry values
# above stand in for them there.
{
    printf 'MsiServiceConfigFailureActions\tName\tEvent\tResetPeriod\tRebootMessage\tCommand\tActions\tDelayActions\tComponent_\r\n'
    printf 's72\ts255\ti2\tI4\tL255\tL255\tS0\tS0\ts72\r\n'
    printf 'MsiServiceConfigFailureActions\tMsiServiceConfigFailureActions\r\n'
    printf 'ServiceRecovery\tVornickController\t5\t86400\t\t\t1[~]1[~]1\t5000[~]5000[~]60000\tServiceProgram\r\n'
} >"$stage/MsiServiceConfigFailureActions.idt"
# ConfigType 4: SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, on.
{
    printf 'MsiServiceConfig\tName\tEvent\tConfigType\tArgument\tComponent_\r\n'
    printf 's72\ts255\ti2\ti4\tL0\ts72\r\n'
    printf 'MsiServiceConfig\tMsiServiceConfig\r\n'
    printf 'ServiceRecoveryOnErrorStop\tVornickController\t5\t4\t1\tServiceProgram\r\n'
} >"$stage/MsiServiceConfig.idt"
(cd "$stage" && msibuild package.msi -i MsiServiceConfigFailureActions.idt &&
    msibuild package.msi -i MsiServiceConfig.idt) ||
    fail "msibuild could not add the service's recovery tables"

# The installed folder is remembered: an upgrade or a removal run without
# INSTALLDIR= would otherwise resolve INSTALLDIR to the default folder, and an
# upgrade of a product installed elsewhere would install a second copy (with
# the example configuration) in the default folder and leave the edited
# configuration behind. AppSearch reads the value written above (RegLocator
# type 2 raw + 16 64-bit view) into SAVEDINSTALLDIR; before CostFinalize,
# INSTALLDIR takes it unless INSTALLDIR= is on the command line.
{
    printf 'Property\tSignature_\r\n'
    printf 's72\ts72\r\n'
    printf 'AppSearch\tProperty\tSignature_\r\n'
    printf 'SAVEDINSTALLDIR\tSavedInstallDir\r\n'
} >"$stage/AppSearch.idt"
{
    printf 'Signature_\tRoot\tKey\tName\tType\r\n'
    printf 's72\ti2\ts255\tS255\tI2\r\n'
    printf 'RegLocator\tSignature_\r\n'
    printf 'SavedInstallDir\t2\t%s\tInstallDir\t18\r\n' "$product_key"
} >"$stage/RegLocator.idt"
{
    printf 'Action\tType\tSource\tTarget\tExtendedType\r\n'
    printf 's72\ti2\tS72\tS255\tI4\r\n'
    printf 'CustomAction\tAction\r\n'
    printf 'RestoreInstallDir\t51\tINSTALLDIR\t[SAVEDINSTALLDIR]\t\r\n'
    printf 'SetInstallLocation\t51\tARPINSTALLLOCATION\t[INSTALLDIR]\t\r\n'
} >"$stage/CustomAction.idt"
(cd "$stage" && msibuild package.msi -i AppSearch.idt && msibuild package.msi -i RegLocator.idt &&
    msibuild package.msi -i CustomAction.idt) ||
    fail "msibuild could not add the search for the installed folder"
# The Uninstall key's InstallLocation: RegisterProduct writes it from
# ARPINSTALLLOCATION, which is set once CostFinalize has resolved INSTALLDIR.
msibuild "$stage/package.msi" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('SetInstallLocation', 1001)" ||
    fail "msibuild could not sequence the install location"
for sequence in InstallExecuteSequence InstallUISequence; do
    msibuild "$stage/package.msi" \
        -q "INSERT INTO \`$sequence\` (\`Action\`, \`Sequence\`) VALUES ('AppSearch', 50)" \
        -q "INSERT INTO \`$sequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('RestoreInstallDir', 'SAVEDINSTALLDIR AND NOT INSTALLDIR', 990)" ||
        fail "msibuild could not sequence the search for the installed folder in $sequence"
done

# The registry values after InstallServices (5800), so that they are
# written over what the service's installation wrote, then the service's
# configuration (MsiConfigureServices), both before StartServices (5900);
# the environment actions where the installer's standard sequence has them.
msibuild "$stage/package.msi" \
    -q "UPDATE \`InstallExecuteSequence\` SET \`Sequence\` = 5840 WHERE \`Action\` = 'WriteRegistryValues'" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)" ||
    fail "msibuild could not sequence the registry and environment actions"

# Same-version upgrades: wixl bounds the upgrade row by the package's own
# version, exclusive; make the bound inclusive (attributes 1 migrate
# features + 512 maximum inclusive), so that a rebuilt package of the same version replaces the
# installed one instead of installing a second product beside it.
msiinfo export "$stage/package.msi" Upgrade | tr -d '\r' |
    awk -F'\t' 'BEGIN { OFS = "\t" }
        NR > 3 && $7 == "WIX_UPGRADE_DETECTED" { $5 = 513 }
        { printf "%s\r\n", $0 }' >"$stage/Upgrade.idt"
(cd "$stage" && msibuild package.msi -i Upgrade.idt) ||
    fail "msibuild could not make the upgrade inclusive of the package's own version"

msiinfo export "$stage/package.msi" Component >"$stage/component.idt"
grep -q $'^ServiceConfiguration\t[^\t]*\t[^\t]*\t400\t' "$stage/component.idt" ||
    fail "the configuration component's attributes are not 400 in the built package"

msiinfo export "$stage/package.msi" Upgrade | tr -d '\r' |
    grep -q $'^{[^\t]*}\t\t'"$version"$'\t\t513\t\tWIX_UPGRADE_DETECTED$' ||
    fail "the package's upgrade row does not include its own version"

msiinfo export "$stage/package.msi" File | tr -d '\r' >"$stage/file.idt"
for program in vornick-controller.exe vornickctl.exe; do
    grep -qE $'^[^\t]*\t[^\t]*\t'"$program"$'\t[0-9]+\t[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+\t[0-9]+\t' "$stage/file.idt" ||
        fail "$program has no version in the built package's File table"
done

# Signed last: the signature covers the package as it is shipped.
if [ -n "$signing_pkcs12" ]; then
    sign "$stage/package.msi"
fi
mv "$stage/package.msi" "$msi"
echo "$msi"
