#!/bin/sh
# Cross-builds the Windows form (scripts/build-windows.sh: the service, the
# client, the installer and the tests in build-windows/) and runs its tests
# under Wine: the back-end's and the client's unit tests in one Wine session,
# then the end-to-end test through Wine's service manager and the installer's
# install, upgrade and removal, each in a Wine session and network namespace
# of its own. Every wait in them is bounded.
#
# The build is signed with a throwaway self-signed certificate made here
# (removed at exit), and the signatures of the installer and of the two
# programs in it are read back (tests/win32/signature_check.sh); the
# installer tests then install signed packages.
set -eu
cd "$(dirname "$0")/.."

signing=$(mktemp -d)
trap 'rm -rf "$signing"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vornick CI throwaway signing" \
    -addext "extendedKeyUsage=codeSigning" \
    -keyout "$signing/key.pem" -out "$signing/certificate.pem" 2>"$signing/openssl.log" || {
    cat "$signing/openssl.log" >&2
    exit 1
}
VORNICK_SIGNING_PASSWORD=$(openssl rand -hex 16)
export VORNICK_SIGNING_PASSWORD
openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/certificate.pem" \
    -out "$signing/certificate.p12" -passout env:VORNICK_SIGNING_PASSWORD
export VORNICK_SIGNING_PKCS12="$signing/certificate.p12"
# An installer left by an earlier build would not be packed, hence not signed, again.
rm -f build-windows/vornick-controller-*-x64.msi

./scripts/build-windows.sh -DVORNICK_BUILD_TESTS=ON
for package in build-windows/vornick-controller-*-x64.msi; do
    tests/win32/signature_check.sh "$signing/certificate.pem" "$package"
done

tests/win32/wine-session.sh ctest --test-dir build-windows --output-on-failure -j 4 \
    -E '^windows_'
ctest --test-dir build-windows --output-on-failure -j 2 -R '^windows_'
