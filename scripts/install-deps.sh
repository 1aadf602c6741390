#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need.
# When every one of them is installed already, apt is not run at all;
# otherwise one apt-get update, then one apt-get install. Both wait for
# another apt or dpkg to release its lock instead of failing.
set -eu

packages="
  g++ cmake ninja-build pkg-config make
  libcurl4-openssl-dev libzip-dev zlib1g-dev libsystemd-dev
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  zip unzip procps util-linux iproute2
  dpkg-dev file systemd init-system-helpers lintian man-db bash
  clang libclang-rt-14-dev python3 curl openssl
"

missing=""
for package in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    if [ "$status" != "install ok installed" ]; then
        missing="$missing $package"
    fi
done
if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo="sudo"
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
lock_wait="-o DPkg::Lock::Timeout=120"
# shellcheck disable=SC2086
$sudo apt-get $lock_wait update
# shellcheck disable=SC2086
$sudo apt-get $lock_wait install -y --no-install-recommends $missing
