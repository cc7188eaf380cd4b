#!/usr/bin/env bash
# Builds everything and runs every test, then runs them again with clang
# and libc++ and under the sanitizers, then fuzzes briefly:
#   1. the whole suite (build/), then the Node client kit's tests
#      (clients/node) against the helper it built;
#   2. the whole suite built with clang against libc++, the C++ library of
#      the macOS toolchain (build-libcxx/; no benchmarks);
#   3. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#      leaks included (build-asan/);
#   4. the tests that share state across threads (ctest label "threads")
#      under ThreadSanitizer (build-tsan/);
#   5. every fuzz target for KX_FUZZ_SECONDS seconds (default 20).
# Every sanitizer finding fails the run. Each step prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

step() { printf '\n== %s (%s)\n' "$1" "$(date -u +%H:%M:%S)"; }
began=$(date +%s)

step "build and test"
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j"$(nproc)"

step "Node client kit"
(export KX_SSH_BINARY="$PWD/build/kx-ssh"; cd clients/node && npm ci --no-audit --no-fund --loglevel=error && npm test)

step "clang + libc++: every test"
CXX=clang++ CXXFLAGS=-stdlib=libc++ cmake -S . -B build-libcxx -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_WERROR="$kx_werror" "${kx_launcher[@]}" >/dev/null
cmake --build build-libcxx -j"$(nproc)"
ctest --test-dir build-libcxx --output-on-failure -j"$(nproc)"

# Reports go to the test's output; the first finding ends the process with
# a failure.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step "AddressSanitizer + UndefinedBehaviorSanitizer: every test"
cmake -S . -B build-asan -DKX_SANITIZE=address,undefined -DKX_BUILD_BENCH=OFF -DKX_WERROR="$kx_werror" \
  "${kx_launcher[@]}" >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

step "ThreadSanitizer: the threaded tests"
cmake -S . -B build-tsan -DKX_SANITIZE=thread -DKX_BUILD_BENCH=OFF -DKX_WERROR="$kx_werror" \
  "${kx_launcher[@]}" >/dev/null
cmake --build build-tsan -j"$(nproc)"
ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -L threads

step "fuzz smoke run"
bash scripts/fuzz.sh "${KX_FUZZ_SECONDS:-20}"

step "all passed in $(($(date +%s) - began)) s"
