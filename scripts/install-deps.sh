#!/usr/bin/env bash
# Installs every Debian package the build, the tests (also under the
# sanitizers), the benchmarks and the fuzz targets need.
# Idempotent: does nothing (and needs no network) when all are present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libssh-dev libssl-dev nlohmann-json3-dev
  zlib1g-dev libkrb5-dev  # what the archived libssh needs (KX_STATIC_SSH)
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client asciinema gdb
  strace  # the soak's kills on entry to a call of the known-hosts append
  python3-matplotlib  # the wide-area benchmark's picture
  clang libclang-rt-14-dev  # the fuzz targets: clang with libFuzzer's runtime
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
