#!/usr/bin/env bash
# Configures and builds into build/ (warnings are errors when CI=true).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_WERROR="$werror" >/dev/null
cmake --build build -j"$(nproc)"
