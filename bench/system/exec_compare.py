#!/usr/bin/python3
"""Whole-process exec benchmark: kx-ssh against the OpenSSH client and a bare
libssh client, on a throwaway sshd on 127.0.0.1.

Each comparison runs its two commands as pairs, back to back (A then B), and
takes the ratio A/B pair by pair, so that a machine whose speed drifts during
the run still gives a meaningful ratio; the report gives the median of those
ratios with the medians of the raw figures beside them. Every timed client
is started by bench/system/spawn_measured, which reports its wall time, its CPU
(user + system time of the client process alone, from wait4) and its own
peak RSS.

Usage: bench/system/exec_compare.py BUILD_DIR [--pairs N] [--big-pairs N]
(scripts/exec_compare.sh builds first and passes build/.)
"""
import argparse
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# The throwaway sshd is the tests' fixture too (the soak runs on it).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))

from measure import run_measured  # noqa: E402
from sshd_fixture import free_port, keygen, login_user, ssh_argv as fixture_ssh_argv, start_sshd, write_ssh_known_hosts  # noqa: E402


# BUILD_DIR/bench/spawn_measured (bench/system/spawn_measured.cpp; set in
# main), which starts and measures each timed client (see measure.py).
LAUNCHER = None


def run_once(argv, stdin_path=None, env=None):
    """Runs argv once; returns (wall s, cpu s, peak RSS KiB, exit status)."""
    return run_measured(LAUNCHER, argv, stdin_path, env)


def check_ok(name, argv, stdin_path=None, env=None, expect=0):
    r = subprocess.run(argv, stdin=open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL,
                       capture_output=True, env=env)
    if r.returncode != expect:
        sys.exit(f"{name} failed ({r.returncode}): {r.stderr.decode()[:400]} {r.stdout.decode()[:400]}")
    return r.stdout


def paired(a, b, pairs):
    """a, b: (argv, stdin_path, env). Returns per-pair ratios and raw medians."""
    rows = []
    for _ in range(pairs):
        ra = run_once(*a)
        rb = run_once(*b)
        rows.append((ra, rb))
    med = statistics.median
    return {
        "wall_ratio": med(ra[0] / rb[0] for ra, rb in rows),
        "cpu_ratio": med(ra[1] / rb[1] for ra, rb in rows if rb[1] > 0),
        "a_wall": med(ra[0] for ra, _ in rows), "b_wall": med(rb[0] for _, rb in rows),
        "a_cpu": med(ra[1] for ra, _ in rows), "b_cpu": med(rb[1] for _, rb in rows),
        "a_rss": med(ra[2] for ra, _ in rows), "b_rss": med(rb[2] for _, rb in rows),
        "a_exit": {ra[3] for ra, _ in rows}, "b_exit": {rb[3] for _, rb in rows},
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--pairs", type=int, default=20, help="pairs for the short command")
    ap.add_argument("--big-pairs", type=int, default=5, help="pairs for 100 MiB of output")
    args = ap.parse_args()

    global LAUNCHER
    kx = os.path.abspath(os.path.join(args.build, "kx-ssh"))
    bare = os.path.abspath(os.path.join(args.build, "bench", "bare_ssh_client"))
    LAUNCHER = os.path.abspath(os.path.join(args.build, "bench", "spawn_measured"))
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    for p in (kx, bare, LAUNCHER, sshd):
        if not os.access(p, os.X_OK):
            sys.exit(f"missing {p}")

    work = tempfile.mkdtemp(prefix="kx-bench-")
    os.chmod(work, 0o755)  # sshd reads authorized_keys as the login user
    proc = None
    try:
        user = login_user()
        keygen(work, "host", "-N", "")
        keygen(work, "client", "-N", "")
        keygen(work, "encrypted", "-N", "bench passphrase")
        port = free_port()
        proc = start_sshd(work, user, [("127.0.0.1", port)], "MaxStartups 100\n")

        write_ssh_known_hosts(work, [port])
        key_b64 = base64.b64encode(open(f"{work}/client", "rb").read()).decode()
        env = {"PATH": "/usr/bin:/bin", "HOME": work}

        def kx_req(name, command, **extra):
            req = {"op": "exec", "host": "127.0.0.1", "port": port, "user": user,
                   "hostKeyPolicy": "accept-new", "command": command, "timeoutS": 120,
                   "knownHostsPath": f"{work}/kx_known_hosts", "privateKeyB64": key_b64}
            req.update(extra)
            path = f"{work}/{name}.json"
            with open(path, "w") as f:
                json.dump(req, f)
            return path

        def ssh_argv(command, kex=None):
            return fixture_ssh_argv(work, user, port, command, kex)

        def bare_argv(command):
            return [bare, "127.0.0.1", str(port), user, f"{work}/client", command]

        big = "head -c 104857600 /dev/zero"
        ten = "head -c 10485760 /dev/zero"
        true_req = kx_req("true", "true")
        big_req = kx_req("big", big)

        # Every client once, to fail loudly rather than time an error, and to
        # let kx-ssh record the host key before anything is timed.
        out = check_ok("kx-ssh", [kx], true_req, env)
        resp = json.loads(out)
        if resp.get("error"):
            sys.exit("kx-ssh: " + resp["error"])
        check_ok("ssh", ssh_argv("true"), None, env)
        check_ok("bare client", bare_argv("true"), None, env)

        kx_true = ([kx], true_req, env)
        kx_big = ([kx], big_req, env)
        curve = "curve25519-sha256"
        table = []

        def compare(label, a, b, pairs):
            r = paired(a, b, pairs)
            table.append((label, r))
            print(f"{label:<52} wall {r['wall_ratio']:.3f}x  cpu {r['cpu_ratio']:.3f}x   "
                  f"(A {r['a_wall']*1000:.1f} ms / {r['a_cpu']*1000:.1f} ms cpu / {r['a_rss']/1024:.1f} MiB;"
                  f" B {r['b_wall']*1000:.1f} ms / {r['b_cpu']*1000:.1f} ms cpu / {r['b_rss']/1024:.1f} MiB)"
                  f" exits {sorted(r['a_exit'])}/{sorted(r['b_exit'])}", flush=True)

        print(f"pairs: {args.pairs} (true), {args.big_pairs} (100 MiB); ratios are medians of per-pair A/B")
        compare("true: kx-ssh vs ssh, same kex (curve25519)", kx_true, (ssh_argv("true", curve), None, env), args.pairs)
        compare("true: kx-ssh vs ssh, ssh's default kex", kx_true, (ssh_argv("true"), None, env), args.pairs)
        compare("true: kx-ssh vs bare libssh client", kx_true, (bare_argv("true"), None, env), args.pairs)
        compare("true: bare libssh client vs ssh, same kex", (bare_argv("true"), None, env),
                (ssh_argv("true", curve), None, env), args.pairs)
        compare("100 MiB: kx-ssh vs ssh, same kex", kx_big, (ssh_argv(big, curve), None, env), args.big_pairs)
        compare("100 MiB: kx-ssh vs bare libssh client", kx_big, (bare_argv(big), None, env), args.big_pairs)

        for label, extra in (("10 MiB with returnCast", {"returnCast": True}),
                             ("10 MiB with a recording file", {"recordPath": f"{work}/rec.cast"})):
            req = kx_req("ten", ten, **extra)
            rss = [run_once([kx], req, env)[2] for _ in range(3)]
            print(f"peak RSS, kx-ssh, {label:<30} {statistics.median(rss)/1024:.1f} MiB", flush=True)

        for label, keyfile, pp in (("plain", "client", None), ("encrypted", "encrypted", "bench passphrase")):
            req = {"op": "normalize_key",
                   "privateKeyB64": base64.b64encode(open(f"{work}/{keyfile}", "rb").read()).decode()}
            if pp:
                req["passphrase"] = pp
            path = f"{work}/norm-{label}.json"
            json.dump(req, open(path, "w"))
            keygen_argv = ["ssh-keygen", "-y", "-f", f"{work}/{keyfile}"] + (["-P", pp] if pp else [])
            compare(f"normalize_key {label} vs ssh-keygen -y", ([kx], path, env), (keygen_argv, None, env),
                    args.pairs)
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
