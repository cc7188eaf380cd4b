#!/usr/bin/env bash
# Builds the helper and runs it on real requests, printing each response:
# a private key made by ssh-keygen is checked, refused while it is
# encrypted, decrypted with its passphrase, and checked again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
bin=$PWD/build/kx-ssh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ssh-keygen -q -t ed25519 -N "correct horse" -C demo -f "$work/id_ed25519"
key_b64=$(base64 -w0 "$work/id_ed25519")

run() {
  echo "request:  $1" | cut -c1-140
  printf '%s' "$1" | "$bin" | tee "$work/last" | cut -c1-300
  echo
}

echo "== an encrypted key without its passphrase"
run "{\"op\":\"normalize_key\",\"privateKeyB64\":\"$key_b64\"}"

echo "== the same key with a wrong passphrase"
run "{\"op\":\"normalize_key\",\"privateKeyB64\":\"$key_b64\",\"passphrase\":\"wrong\"}"

echo "== the same key with its passphrase: decrypted, re-encoded, comment \"quillon\""
run "{\"op\":\"normalize_key\",\"privateKeyB64\":\"$key_b64\",\"passphrase\":\"correct horse\"}"
sed -E 's/.*"normalizedKeyB64":"([^"]*)".*/\1/' "$work/last" | base64 -d > "$work/plain"
chmod 600 "$work/plain"
echo "ssh-keygen reads the result:  $(ssh-keygen -l -f "$work/plain")"
echo "same public key as the input: $(ssh-keygen -y -f "$work/plain" | cut -d' ' -f1-2 | cmp -s - <(cut -d' ' -f1-2 "$work/id_ed25519.pub") && echo yes || echo NO)"
echo

echo "== the decrypted key sent back: returned byte for byte"
plain_b64=$(base64 -w0 "$work/plain")
run "{\"op\":\"normalize_key\",\"privateKeyB64\":\"$plain_b64\"}"

echo "== malformed and unknown requests"
run '{"op":"normalize_key"}'
run '{"op":"Exec"}'
run '{"op":"exec"} {"op":"exec"}'
run '{"op":"exec","port":"22"}'
