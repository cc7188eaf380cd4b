#!/usr/bin/env bash
# Builds everything, then runs the whole-process exec benchmark (kx-ssh vs the
# OpenSSH client vs a bare libssh client) against a throwaway sshd on
# 127.0.0.1. Needs root for sshd's privilege separation and to make the
# benchmark user (login shell /bin/sh). Extra arguments go to
# bench/system/exec_compare.py, e.g. --pairs 30 --big-pairs 7.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
exec /usr/bin/python3 bench/system/exec_compare.py build "$@"
