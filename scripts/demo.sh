#!/bin/sh
# Installs what the build needs, builds, and runs the service in the
# foreground with the demo configuration beside the binary
# (build/VornickServices.cfg); its directories all lie under build/demo/.
# Builds the service, the client and the compressed documents that the
# installation carries (so that cpack and cmake --install work afterwards),
# not the tests. Stop it with Ctrl-C.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build -G Ninja
cmake --build build --target vornick-controller vornickctl vornick-docs
echo "vornick-controller runs here, in the foreground: its lines show in this terminal," \
    "and Ctrl-C here stops it."
exec ./build/vornick-controller.bin
