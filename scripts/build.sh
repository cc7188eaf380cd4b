#!/usr/bin/env bash
# Configures and builds into build/ (warnings are errors when CI=true):
#   build.sh [target...]   every target, or only the targets named (e.g.
#                          kx-ssh), with the tests and benchmarks configured;
#                          installs every package the tests need first;
#   build.sh --helper      kx-ssh alone, tests and benchmarks left out of the
#                          configuration, so that only the build's packages
#                          are installed (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
helper_only=false
if [ "${1:-}" = --helper ]; then
  helper_only=true
  shift
fi
targets=()
if $helper_only; then
  bash scripts/install-deps.sh build
  # The option values are given each time: build/ keeps them in its cache.
  options=(-DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF)
  targets=(--target kx-ssh "$@")
else
  bash scripts/install-deps.sh all
  options=(-DKX_BUILD_TESTS=ON -DKX_BUILD_BENCH=ON)
  [ $# -gt 0 ] && targets=(--target "$@")
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR="$kx_werror" "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" "${targets[@]}"
