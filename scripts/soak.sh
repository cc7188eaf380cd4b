#!/usr/bin/env bash
# Builds the helper, then runs the soak (tests/system/soak.py) against a throwaway
# sshd on 127.0.0.1 and ::1: 200 helpers at once on one new known-hosts file,
# then rounds in which helpers are SIGKILLed at random moments, some while
# they hold the known-hosts lock. Needs root for sshd's privilege separation
# and to make the login user (login shell /bin/sh). Extra arguments go to
# tests/system/soak.py, e.g. --processes 300 --rounds 20 --seed 7. Exits non-zero on
# any violation.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh kx-ssh >/dev/null
exec /usr/bin/python3 tests/system/soak.py build "$@"
