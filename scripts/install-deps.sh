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
  time  # peak RSS of the helper alone in the flood tests
  dropbear-bin tinysshd  # the interoperation tests' other servers, started by the tests only
  strace  # the soak's kills on entry to a call of the known-hosts append
  python3-matplotlib  # the wide-area benchmark's picture
  clang libclang-rt-14-dev  # the fuzz targets: clang with libFuzzer's runtime
  libc++-14-dev libc++abi-14-dev googletest  # the suite on libc++, GoogleTest built from its sources
)

# tinysshd's package enables a socket unit listening on port 22 of every
# address and starts it at once. The unit does not start while this file
# exists, at installation or at boot; it is written before the package is
# installed. (dropbear-bin ships the programs only, no service.)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
tinyssh_off=/etc/tinyssh/disable_tinysshd
if [ ! -e "$tinyssh_off" ]; then
  $sudo mkdir -p "$(dirname "$tinyssh_off")"
  $sudo touch "$tinyssh_off"
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
