#!/usr/bin/env bash
# Regenerates the host key fixtures with the real ssh-keygen: for each key
# NAME.pub (the OpenSSH public key text) and NAME.fp (the SHA-256 fingerprint
# that ssh-keygen -l prints for it). The private halves are thrown away; the
# trust store only ever sees public keys.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make_key() {
  local name=$1; shift
  ssh-keygen -q -N '' -C "kx-test-$name" "$@" -f "$tmp/$name"
  cp "$tmp/$name.pub" "$name.pub"
  ssh-keygen -l -E sha256 -f "$name.pub" | cut -d' ' -f2 > "$name.fp"
}
make_key ed25519-a -t ed25519
make_key ed25519-b -t ed25519
make_key ecdsa-p256 -t ecdsa -b 256
make_key rsa-2048 -t rsa -b 2048
