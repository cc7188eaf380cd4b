#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for the given
# number of seconds over a scratch copy of its seed corpus
# (fuzz/corpus/<name>/ for fuzz/<name>_fuzz.cpp); the committed seeds are
# never changed. Fails on the first crash, leak, time-out or sanitizer
# report, keeping the input that caused it in build-fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
#
# Prints one line per target: executions, time, corpus size.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

seconds=${1:-60}
shift || true
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds-per-target] [target...]" >&2; exit 2 ;; esac

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKX_FUZZ=ON -DKX_BUILD_TESTS=OFF \
  -DKX_BUILD_BENCH=OFF -DKX_WERROR=ON "${kx_launcher[@]}" >/dev/null
cmake --build build-fuzz -j2 >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"

status=0
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  corpus=$work/$name
  mkdir -p "$corpus" "$work/tmp-$name"
  cp fuzz/corpus/"$name"/* "$corpus"/
  log=$work/$name.log
  start=$(date +%s)
  # -timeout: one input taking this long is a hang. -rss_limit_mb: the
  # default, stated. Scratch files of a target go under its own TMPDIR.
  if TMPDIR=$work/tmp-$name build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  elapsed=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-18s %-6s %10s execs %5ss %5s inputs in corpus\n' "$target" "$result" "${execs:-?}" \
    "$elapsed" "$(find "$corpus" -type f | wc -l)"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==|artifact' "$log" | head -40 >&2 || tail -40 "$log" >&2
  fi
done
exit $status
