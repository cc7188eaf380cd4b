#!/usr/bin/env bash
# Builds the helper and runs its main job for real: makes throwaway keys,
# starts a throwaway OpenSSH server on 127.0.0.1, sends `exec` requests
# through kx-ssh as a host application would, and prints each response with
# its output decoded and its recording replayed. Then shows `normalize_key`
# on a passphrase-protected key and the answers to malformed requests.
# Nothing leaves loopback; everything made here is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only kx-ssh, and only the packages it and this script need: the tests'
# toolchain is for scripts/test.sh.
bash scripts/build.sh --helper >/dev/null
bin=$PWD/build/kx-ssh
py=/usr/bin/python3

work=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- a throwaway server -------------------------------------------------
user=$(id -un)
ssh-keygen -q -t ed25519 -N "" -C demo-host -f "$work/host_ed25519"
ssh-keygen -q -t ed25519 -N "" -C demo-client -f "$work/id_ed25519"
cp "$work/id_ed25519.pub" "$work/authorized_keys"
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd && chmod 0755 /run/sshd

start_sshd() {
  local port=$1
  cat > "$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $work/host_ed25519
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers $user
LogLevel ERROR
# bash reads ~/.bashrc for commands that sshd starts unless it is a nested
# shell; a heavy .bashrc would otherwise be timed as part of every command.
SetEnv SHLVL=1
EOF
  "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    if ! kill -0 "$sshd_pid" 2>/dev/null; then wait "$sshd_pid" 2>/dev/null || true; sshd_pid=""; return 1; fi
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
port=""
for _ in $(seq 20); do
  candidate=$((40000 + RANDOM % 20000))
  if start_sshd "$candidate"; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "could not start sshd:"; cat "$work/sshd.log"; exit 1; }
echo "sshd listening on 127.0.0.1:$port, host key $(ssh-keygen -l -f "$work/host_ed25519.pub" | cut -d' ' -f2)"
echo

key_b64=$(base64 -w0 "$work/id_ed25519")

# Prints a response: the JSON line as it came (long members shortened), then
# stdout and stderr decoded, and the recording replayed when there is one.
show() {
  "$py" - "$1" <<'EOF'
import base64, json, sys
line = open(sys.argv[1]).read()
resp = json.loads(line)
short = {k: (v[:60] + "...") if isinstance(v, str) and len(v) > 60 and k != "error" else v for k, v in resp.items()}
print("response:", json.dumps(short))
for name in ("stdout", "stderr"):
    data = base64.b64decode(resp.get(name, ""))
    if data:
        print(f"  {name} decoded:", data.decode("utf-8", "replace").rstrip("\n").replace("\n", "\n    "))
if resp.get("castB64"):
    cast = base64.b64decode(resp["castB64"]).decode()
    open(sys.argv[1] + ".cast", "w").write(cast)
    print("  recording (asciicast v2):")
    for l in cast.splitlines():
        print("    " + l)
EOF
}

run() {
  echo "request:  $(printf '%s' "$1" | sed -E 's/"privateKeyB64":"[^"]*"/"privateKeyB64":"<key>"/')"
  printf '%s' "$1" | "$bin" > "$work/last"
  show "$work/last"
  echo
}

exec_req() {
  printf '{"op":"exec","host":"127.0.0.1","port":%s,"user":"%s","hostKeyPolicy":"%s","command":"%s","timeoutS":%s,"knownHostsPath":"%s","returnCast":%s,"privateKeyB64":"%s"}' \
    "$port" "$user" "$1" "$2" "$3" "$work/known_hosts" "$4" "$key_b64"
}

echo "== first connection: the host key is new, accept-new records it"
run "$(exec_req accept-new 'echo hello from $(uname -s); echo a warning >&2; exit 3' 10 true)"
if [ -f "$work/last.cast" ]; then
  echo "asciinema replays the returned recording:"
  script -qec "asciinema cat '$work/last.cast'" /dev/null | tr -d '\r' | sed 's/^/    /'
  echo
fi
echo "known_hosts now holds: $(cut -c1-80 "$work/known_hosts")..."
echo

echo "== second connection: the recorded key matches, newHostKey is false"
run "$(exec_req strict 'id -un' 10 false)"

echo "== a command that outlives its time limit (1 s) is killed"
run "$(exec_req strict 'sleep 30' 1 false)"

echo "== the server's host key changes: refused under both policies, nothing recorded"
kill "$sshd_pid"; wait "$sshd_pid" 2>/dev/null || true; sshd_pid=""
ssh-keygen -q -t ed25519 -N "" -C demo-host-2 -f "$work/host2_ed25519"
mv "$work/host2_ed25519" "$work/host_ed25519"; mv "$work/host2_ed25519.pub" "$work/host_ed25519.pub"
start_sshd "$port" || { echo "could not restart sshd"; exit 1; }
run "$(exec_req accept-new 'echo should not run' 10 false)"
echo "known_hosts still holds $(wc -l < "$work/known_hosts") record(s)"
echo

# --- normalize_key ------------------------------------------------------
ssh-keygen -q -t ed25519 -N "correct horse" -C demo -f "$work/enc_ed25519"
enc_b64=$(base64 -w0 "$work/enc_ed25519")
nrun() {
  echo "request:  $1" | cut -c1-140
  printf '%s' "$1" | "$bin" | tee "$work/last" | cut -c1-200
  echo
}
echo "== normalize_key: an encrypted key without its passphrase"
nrun "{\"op\":\"normalize_key\",\"privateKeyB64\":\"$enc_b64\"}"
echo "== normalize_key: with its passphrase it comes back decrypted, comment \"quillon\""
nrun "{\"op\":\"normalize_key\",\"privateKeyB64\":\"$enc_b64\",\"passphrase\":\"correct horse\"}"
sed -E 's/.*"normalizedKeyB64":"([^"]*)".*/\1/' "$work/last" | base64 -d > "$work/plain"
chmod 600 "$work/plain"
echo "ssh-keygen reads the result:  $(ssh-keygen -l -f "$work/plain")"
echo

echo "== malformed and unknown requests"
nrun '{"op":"normalize_key"}'
nrun '{"op":"Exec"}'
nrun '{"op":"exec"} {"op":"exec"}'
nrun '{"op":"exec","port":"22"}'
