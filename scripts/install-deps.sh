#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need.
# Runs apt-get update once, then one apt-get install; safe to run again.
set -eu

packages="
  g++ cmake ninja-build pkg-config make
  libcurl4-openssl-dev libzip-dev zlib1g-dev libsystemd-dev
  libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  zip unzip procps util-linux iproute2
  dpkg-dev file systemd
"

if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
# shellcheck disable=SC2086
$sudo apt-get install -y --no-install-recommends $packages
