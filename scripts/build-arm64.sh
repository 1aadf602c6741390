#!/bin/sh
# Cross-builds the Linux arm64 form into build-arm64/: the service, the
# client, the tests and vornick-controller_<version>_arm64.deb, with Debian's
# aarch64-linux-gnu cross compilers and the arm64 builds of the same
# libraries (multiarch), through cmake/aarch64-linux-gnu.cmake.
#
# Installs what is missing first: the arm64 architecture in dpkg, the cross
# compilers, qemu-aarch64 (which runs the arm64 programs of the build and of
# the tests on this machine) and the arm64 -dev packages. When everything is
# there already, apt is not run at all; otherwise one apt-get update, then
# one apt-get install, both waiting for another apt or dpkg to release its
# lock instead of failing.
#
# Arguments are passed on to the configure step, e.g. -DVORNICK_BUILD_TESTS=OFF.
set -eu
cd "$(dirname "$0")/.."

host_packages="crossbuild-essential-arm64 qemu-user-static
  cmake ninja-build pkg-config dpkg-dev file lintian libcli11-dev"
arm64_packages="libcurl4-openssl-dev libzip-dev zlib1g-dev libsystemd-dev
  libgtest-dev libgmock-dev libssl-dev libstdc++6"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    else
        sudo "$@"
    fi
}

installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true)" = installed ]
}

missing=""
for package in $host_packages; do
    installed "$package" || missing="$missing $package"
done
for package in $arm64_packages; do
    installed "$package:arm64" || missing="$missing $package:arm64"
done
if [ -n "$missing" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "build-arm64: adding the arm64 architecture to dpkg"
        as_root dpkg --add-architecture arm64
    fi
    echo "build-arm64: installing$missing"
    lock_wait="-o DPkg::Lock::Timeout=120"
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get $lock_wait update
    # The arm64 -dev packages must be the same versions as the host's (they
    # share their headers); apt upgrades the host's along where needed.
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get $lock_wait install -y \
        --no-install-recommends $missing
fi

# No benchmark library is installed for arm64, so the benchmarks stay
# x86-64-only.
cmake -S . -B build-arm64 -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/aarch64-linux-gnu.cmake" \
    -DVORNICK_BUILD_BENCH=OFF \
    "$@"
cmake --build build-arm64 -j "$(nproc)"
(cd build-arm64 && cpack -G DEB)
