#!/usr/bin/env bash
# Builds the helper and runs it on real requests, printing each response.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
bin=build/kx-ssh
run() {
  echo "request:  $1"
  printf '%s' "$1" | "$bin"
}
run '{"op":"normalize_key"}'
run '{"op":"Exec","host":"127.0.0.1"}'
run '{"op":"exec"} {"op":"exec"}'
