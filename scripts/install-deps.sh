#!/usr/bin/env bash
# Installs the Debian packages a step needs:
#   install-deps.sh build   what building kx-ssh and scripts/demo.sh need;
#   install-deps.sh [all]   that and everything the tests (also under the
#                           sanitizers and on libc++), the Node client kit's
#                           tests, the benchmarks and the fuzz targets need.
# Idempotent: does nothing (and needs no network) when all are present.
set -euo pipefail

which=${1:-all}
case $which in build | all) ;; *) echo "usage: $0 [build|all]" >&2; exit 2 ;; esac

build_packages=(
  g++ cmake make pkg-config
  libssh-dev libssl-dev nlohmann-json3-dev
  zlib1g-dev libkrb5-dev  # what the archived libssh needs (KX_STATIC_SSH)
  openssh-server openssh-client asciinema python3  # the demo's server, keys, replay and output
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  gdb  # the memory image test
  time  # peak RSS of the helper alone in the flood tests
  dropbear-bin tinysshd  # the interoperation tests' other servers, started by the tests only
  strace  # the soak's kills on entry to a call of the known-hosts append
  python3-matplotlib  # the wide-area benchmark's picture
  clang libclang-rt-14-dev  # the fuzz targets: clang with libFuzzer's runtime
  libc++-14-dev libc++abi-14-dev googletest  # the suite on libc++, GoogleTest built from its sources
)

packages=("${build_packages[@]}")
[ "$which" = all ] && packages+=("${test_packages[@]}")

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

if [ "$which" = all ]; then
  # tinysshd's package enables a socket unit listening on port 22 of every
  # address and starts it at once. The unit does not start while this file
  # exists, at installation or at boot; it is written before the package is
  # installed. (dropbear-bin ships the programs only, no service.)
  tinyssh_off=/etc/tinyssh/disable_tinysshd
  if [ ! -e "$tinyssh_off" ]; then
    $sudo mkdir -p "$(dirname "$tinyssh_off")"
    $sudo touch "$tinyssh_off"
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The Node client kit's tests: Node.js 18 or later with npm, from Debian
# unless the machine has its own build (whose package may bundle npm).
if [ "$which" = all ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
