#!/bin/sh
# Cross-builds the Windows form (scripts/build-windows.sh: the service, the
# client, the installer and the tests in build-windows/) and runs its tests
# under Wine: the back-end's and the client's unit tests in one Wine session,
# then the end-to-end test through Wine's service manager and the installer's
# install, upgrade and removal, each in a Wine session and network namespace
# of its own. Every wait in them is bounded.
set -eu
cd "$(dirname "$0")/.."

./scripts/build-windows.sh -DVORNICK_BUILD_TESTS=ON

tests/win32/wine-session.sh ctest --test-dir build-windows --output-on-failure -j 4 \
    -E '^windows_'
ctest --test-dir build-windows --output-on-failure -j 2 -R '^windows_'
