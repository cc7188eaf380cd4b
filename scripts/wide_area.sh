#!/usr/bin/env bash
# Builds what it needs, then runs the wide-area exec benchmark (kx-ssh vs the
# OpenSSH client vs a bare libssh client, direct and through a delaying proxy,
# all on 127.0.0.1). Needs root for sshd's privilege separation and to make
# the benchmark user (login shell /bin/sh). Extra arguments go to
# bench/system/wide_area.py, e.g. --runs 9 --kx-ssh-b /path/to/before/kx-ssh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh kx-ssh bare_ssh_client spawn_measured delay_proxy >/dev/null
exec /usr/bin/python3 bench/system/wide_area.py build "$@"
