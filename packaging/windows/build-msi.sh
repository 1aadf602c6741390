#!/bin/bash
# Builds the Windows installer of the service with msitools' wixl.
#
#     packaging/windows/build-msi.sh EXE CFG VERSION OUTDIR
#
# EXE      the built vornick-controller.exe (static x86-64)
# CFG      the configuration to install beside it (packaging/windows/
#          VornickServices.cfg); installed with CR LF line ends
# VERSION  major.minor.build, each a number (MSI: at most 255.255.65535)
# OUTDIR   where vornick-controller-VERSION-x64.msi is written (made if
#          missing)
#
# Prints the package's path. A package must have a higher VERSION than the
# installed one to replace it: wixl bounds the MajorUpgrade rows by the
# package's own version.
set -euo pipefail

if [ $# -ne 4 ]; then
    sed -n '4,13p' "$0" >&2
    exit 2
fi
exe="$1"
config="$2"
version="$3"
outdir="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

fail() {
    echo "build-msi: $*" >&2
    exit 1
}

for tool in wixl msibuild msiinfo; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian packages wixl and msitools)"
done
[ -f "$exe" ] || fail "no such file: $exe"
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
cp "$exe" "$stage/vornick-controller.exe"
sed 's/\r*$/\r/' "$config" >"$stage/VornickServices.cfg"

# wixl takes the files relative to the directory it runs in. It warns about
# the attributes it ignores (Permanent, NeverOverwrite); they are set below.
cp "$here/vornick-controller.wxs" "$stage/"
(cd "$stage" && wixl -a x64 -D "Version=$version" -o package.msi vornick-controller.wxs) \
    2>"$stage/wixl.log" || { cat "$stage/wixl.log" >&2; fail "wixl failed"; }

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

msiinfo export "$stage/package.msi" Component >"$stage/component.idt"
grep -q $'^ServiceConfiguration\t[^\t]*\t[^\t]*\t400\t' "$stage/component.idt" ||
    fail "the configuration component's attributes are not 400 in the built package"

mv "$stage/package.msi" "$msi"
echo "$msi"
