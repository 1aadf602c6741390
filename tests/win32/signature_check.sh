#!/bin/bash
# Reads back the signatures of a signed installer and of the two programs in
# it, as they are shipped:
#
#     tests/win32/signature_check.sh CERT.pem PACKAGE.msi
#
# CERT.pem is the certificate the build signed with (scripts/test-windows.sh
# makes a throwaway self-signed one). osslsigncode verify must find a
# signature on each file, its digest equal to the file's own, made with
# that certificate; the certificate is given as the trust anchor, since a
# throwaway one chains to nothing else. Exit status 0, or 1 with a "FAIL:"
# line for each file that does not hold.
set -euo pipefail

if [ $# -ne 2 ]; then
    sed -n '4,6p' "$0" >&2
    exit 2
fi
certificate="$1"
package="$2"
subject="$(openssl x509 -in "$certificate" -noout -subject -nameopt compat | sed 's/^subject=//')"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

failed=0
check() {
    local file="$1" name="$2" output status=0
    output="$(osslsigncode verify -CAfile "$certificate" -in "$file" 2>&1)" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "FAIL: $name: osslsigncode verify exited $status:" >&2
        echo "$output" | tail -n 5 >&2
        failed=1
    elif ! grep -qF "Subject: $subject" <<<"$output"; then
        echo "FAIL: $name is not signed with $subject" >&2
        failed=1
    else
        echo "signed: $name ($subject)"
    fi
}

check "$package" "$(basename "$package")"
msiextract -C "$work" "$package" >/dev/null || { echo "FAIL: msiextract $package" >&2; exit 1; }
for program in vornick-controller.exe vornickctl.exe; do
    found="$(find "$work" -name "$program" -type f | head -n 1)"
    if [ -z "$found" ]; then
        echo "FAIL: $program is not in $(basename "$package")" >&2
        failed=1
        continue
    fi
    check "$found" "$program in $(basename "$package")"
done
exit "$failed"
