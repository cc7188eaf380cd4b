#!/usr/bin/python3
"""Soak: many kx-ssh processes at once sharing one known-hosts file, some of
them SIGKILLed while they hold its lock and append.

One throwaway sshd listens on 127.0.0.1 and ::1, on two ports each, so that
there are four host identities (127.0.0.1:P, 127.0.0.1:Q, [::1]:P, [::1]:Q)
behind one host key. Every helper runs a short `exec` under accept-new.

Run A: --processes helpers (200) are started and held at their request
read; all are then released at once against a known-hosts file (and
directory) that does not exist yet.

Run B: --rounds rounds, each on a new known-hosts file: --round-processes
helpers are released at once. A --kill-fraction of them is SIGKILLed after
a random delay spread over a helper's lifetime; an --inject-fraction runs
under strace, which SIGKILLs the one among them that appends on entry to one
of the append's calls (INJECT_AT); and every time a helper is seen holding
the lock file (in /proc/locks) it is SIGKILLed with probability
--append-kill-prob while its identity has no record yet (it may be about to
append it), else --holder-kill-prob. Then normal helpers run on the same
file: two accept-new per identity at once, then one strict per identity.

Checked after every phase (any violation makes the exit status 1):
- the known-hosts file: every line whole (ends in LF) and a record of one of
  the identities with the server's key; at most one record per identity
  after a kill phase, exactly one after normal helpers ran; mode 0600;
- every helper that was not killed: exit status 0, empty standard error,
  one whole JSON object on one line, no error, exit code 0, the expected
  output, the server's fingerprint; newHostKey from exactly one helper per
  identity that had no record, from none otherwise;
- no helper ran past its time limit plus --grace seconds ("hung"); one
  still running --hard-stop seconds after that is SIGKILLed and counted;
- no process holds the lock file once a phase is over, and the next helpers
  take it within their time limit.

Needs root (sshd's privilege separation, the login user); exits with
status 77 without it. scripts/soak.sh builds the helper and runs this; a small
version is the ctest "soak_small" (label "soak"). Nothing leaves loopback.

Usage: tests/system/soak.py BUILD_DIR [--processes N] [--rounds N] [--round-processes N]
                     [--kill-fraction F] [--inject-fraction F] [--append-kill-prob P]
                     [--holder-kill-prob P] [--timeout S] [--grace S] [--hard-stop S]
                     [--seed N]
(BUILD_DIR holds kx-ssh.) The seed fixes which helpers are killed and how,
not the moments at which the system lets them run.
"""
import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from sshd_fixture import fingerprint, free_port, host_id, keygen, login_user, start_sshd  # noqa: E402

SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")

SKIPPED = 77  # the exit status ctest counts as a skip

POLL_S = 0.0005  # the main loop's pause: short, so that lock holders are seen

# The calls on the known-hosts file at whose entry an injected kill lands;
# only a helper that appends makes them, all under the lock: after the open
# (the file may just have been created empty), before the record is written,
# after it was written but before it was flushed and the lock released.
INJECT_AT = ("fchmod", "write", "fsync")


def shared_free_port():
    """A port free on both 127.0.0.1 and ::1."""
    for _ in range(50):
        port = free_port("127.0.0.1")
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", port))
            return port
        except OSError:
            continue
    raise SystemExit("no port free on both 127.0.0.1 and ::1")


class Helper:
    """One kx-ssh process: its request, where its answer goes, what it did."""

    def __init__(self, soak, name, ident, policy="accept-new"):
        self.soak = soak
        self.name = name
        self.ident = ident  # (addr, port)
        self.policy = policy
        self.expected_out = f"soak {name}\n".encode()
        self.out_path = f"{soak.logs}/{name}.out"
        self.err_path = f"{soak.logs}/{name}.err"
        self.proc = None
        self.released = None
        self.ended = None
        self.status = None
        self.kill_at = None   # monotonic time of a planned kill
        self.inject = None    # a syscall on the known-hosts file to be SIGKILLed at
        self.killed_by = None  # "delay", "lock", "cap" or "inject" once it was SIGKILLed
        self.kill_unrecorded = False  # killed holding the lock before its identity had a record

    def spawn(self, known_hosts):
        req = {"op": "exec", "host": self.ident[0], "port": self.ident[1], "user": self.soak.user,
               "hostKeyPolicy": self.policy, "command": f"echo soak {self.name}",
               "timeoutS": self.soak.timeout, "knownHostsPath": known_hosts,
               "privateKeyB64": self.soak.key_b64}
        self.request = json.dumps(req).encode()
        # The helper reads no environment; in a sanitizer build the
        # sanitizers' runtimes do, and their reports land on standard error.
        env = {k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS}
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            argv = [self.soak.kx]
            if self.inject:
                # The leak checker cannot stop a process that strace traces.
                env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
                # strace stops the helper at its first such call on the file
                # (on entry, before the call runs) and SIGKILLs it there;
                # strace then ends with the same signal.
                argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", known_hosts,
                        "-e", f"trace={self.inject}", "-e", f"inject={self.inject}:signal=KILL"] + argv
            # The helper reads its request to end of input before it does
            # anything, so it waits here until release() closes the pipe. Its
            # own session, so that a kill reaches strace and the helper alike.
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                         env=env, close_fds=True, start_new_session=True)

    def release(self):
        self.released = time.monotonic()
        self.proc.stdin.write(self.request)
        self.proc.stdin.close()

    def reaped(self, status, now):
        self.ended = now
        self.status = status
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        if self.inject and self.killed_by is None and self.died_of_kill():
            self.killed_by = "inject"

    def wall(self):
        return self.ended - self.released

    def died_of_kill(self):
        return os.WIFSIGNALED(self.status) and os.WTERMSIG(self.status) == signal.SIGKILL

    def kill(self, why):
        if self.killed_by is None:
            self.killed_by = why
            os.killpg(self.proc.pid, signal.SIGKILL)


class Soak:
    def __init__(self, args, work, user, port_a, port_b):
        self.args = args
        self.kx = args.kx
        self.timeout = args.timeout
        self.user = user
        self.work = work
        self.logs = f"{work}/logs"
        os.makedirs(self.logs)
        self.key_b64 = base64.b64encode(open(f"{work}/client", "rb").read()).decode()
        self.fp = fingerprint(f"{work}/host.pub")
        alg, blob = open(f"{work}/host.pub").read().split()[:2]
        self.key_text = f"{alg} {blob}"
        self.idents = [(a, p) for a in ("127.0.0.1", "::1") for p in (port_a, port_b)]
        self.violations = []
        self.hung = 0
        self.rng = random.Random(args.seed)
        self.sshd = None

    def fail(self, what):
        self.violations.append(what)
        if len(self.violations) <= 30:
            print("VIOLATION:", what, flush=True)

    # --- running helpers --------------------------------------------------

    def run_batch(self, helpers, lock_path=None):
        """Spawns every helper, releases all at once, kills as planned and
        waits for all. With `lock_path`, kills lock holders as --append-kill-prob
        and --holder-kill-prob say. Returns (wall s, lock holders seen)."""
        for h in helpers:
            h.spawn(self.known_hosts)
        start = time.monotonic()
        for h in helpers:
            h.release()
            if h.kill_at is not None:
                h.kill_at += h.released
        pending = {h.proc.pid: h for h in helpers}
        cap = self.timeout + self.args.grace + self.args.hard_stop
        lock_ino = None
        holding = set()
        seen = 0
        while pending:
            while True:
                pid, status = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    break
                if pid == self.sshd.pid:
                    raise SystemExit(f"sshd exited during the soak: {open(self.work + '/sshd.log').read()}")
                h = pending.pop(pid, None)
                if h is not None:
                    h.reaped(status, time.monotonic())
            now = time.monotonic()
            for h in pending.values():
                if h.kill_at is not None and now >= h.kill_at:
                    h.kill("delay")
                if now - h.released > cap:
                    h.kill("cap")
            if lock_path is not None and pending:
                if lock_ino is None:
                    try:
                        lock_ino = os.stat(lock_path).st_ino
                    except FileNotFoundError:
                        pass
                if lock_ino is not None:
                    now_holding = lock_holders(lock_ino) & pending.keys()
                    for pid in now_holding - holding:
                        seen += 1
                        h = pending[pid]
                        if h.killed_by is not None:
                            continue
                        # A holder whose identity has no record yet may be
                        # about to append it.
                        unrecorded = host_id(*h.ident) not in self.recorded_ids()
                        prob = self.args.append_kill_prob if unrecorded else self.args.holder_kill_prob
                        if self.rng.random() < prob:
                            h.kill("lock")
                            h.kill_unrecorded = unrecorded
                    holding = now_holding
            # Short pauses only while lock holders are looked for.
            time.sleep(POLL_S if lock_path is not None else 0.005)
        return time.monotonic() - start, seen

    def recorded_ids(self):
        try:
            data = open(self.known_hosts, "rb").read()
        except FileNotFoundError:
            return set()
        return {line.split(b" ", 1)[0].decode(errors="replace") for line in data.split(b"\n") if line}

    # --- checks -------------------------------------------------------------

    def check_helpers(self, helpers, phase):
        """Checks every helper's fate; returns {identity: newHostKey count}
        over the helpers that were not killed."""
        new_counts = {host_id(*i): 0 for i in self.idents}
        for h in helpers:
            label = f"{phase} helper {h.name}"
            if h.killed_by == "cap" or h.wall() > self.timeout + self.args.grace:
                self.hung += 1
                self.fail(f"{label} hung: {h.wall():.1f} s against a limit of {self.timeout} s")
                continue
            if h.killed_by is not None and h.died_of_kill():
                continue  # killed on purpose; its answer is not looked at
            if h.killed_by is not None:
                h.killed_by = None  # it had exited before the kill landed
            if h.proc.returncode != 0:
                self.fail(f"{label}: exit status {h.proc.returncode}")
                continue
            err = open(h.err_path, "rb").read()
            if err:
                self.fail(f"{label}: standard error {err[:200]!r}")
            out = open(h.out_path, "rb").read()
            if not out.endswith(b"\n") or out.count(b"\n") != 1:
                self.fail(f"{label}: not one whole line: {out[:200]!r}")
                continue
            try:
                resp = json.loads(out)
            except ValueError as e:
                self.fail(f"{label}: not JSON ({e}): {out[:200]!r}")
                continue
            if not isinstance(resp, dict):
                self.fail(f"{label}: not an object: {out[:200]!r}")
                continue
            if "error" in resp:
                self.fail(f"{label}: error {resp['error']!r}")
                continue
            got = base64.b64decode(resp.get("stdout", ""))
            if (got != h.expected_out or resp.get("stderr") != "" or resp.get("exitCode") != 0
                    or resp.get("hostKeyFp") != self.fp or not isinstance(resp.get("newHostKey"), bool)):
                self.fail(f"{label}: unexpected response {out[:300]!r}")
                continue
            if resp["newHostKey"]:
                new_counts[host_id(*h.ident)] += 1
        return new_counts

    def check_file(self, phase, exactly_one):
        """Checks the known-hosts file; returns (records, lines)."""
        try:
            data = open(self.known_hosts, "rb").read()
        except FileNotFoundError:
            data = b""
            if exactly_one:
                self.fail(f"{phase}: no known-hosts file")
        if data and not data.endswith(b"\n"):
            self.fail(f"{phase}: the last line has no line feed: {data[-120:]!r}")
        lines = data.split(b"\n")
        if lines and lines[-1] == b"":
            lines.pop()
        counts = {host_id(*i): 0 for i in self.idents}
        for line in lines:
            ident, _, key = line.decode(errors="replace").partition(" ")
            if ident not in counts or key != self.key_text:
                self.fail(f"{phase}: not a whole record of ours: {line[:200]!r}")
                continue
            counts[ident] += 1
        for ident, n in counts.items():
            if n > 1 or (exactly_one and n != 1):
                self.fail(f"{phase}: {n} records for {ident}")
        if data:
            mode = os.stat(self.known_hosts).st_mode & 0o777
            if mode != 0o600:
                self.fail(f"{phase}: known-hosts mode {mode:o}")
        lock_path = self.known_hosts + ".lock"
        if os.path.exists(lock_path):
            ino = os.stat(lock_path).st_ino
            if lock_holders(ino):
                self.fail(f"{phase}: the lock file is still held by {sorted(lock_holders(ino))}")
            mode = os.stat(lock_path).st_mode & 0o777
            if mode != 0o600:
                self.fail(f"{phase}: lock file mode {mode:o}")
        return sum(counts.values()), len(lines), {i for i, n in counts.items() if n}

    def normal_helpers(self, phase, recorded_before):
        """Two accept-new helpers per identity at once, then one strict helper
        per identity; checks their answers against what was recorded."""
        helpers = [Helper(self, f"{phase}-after-{k}", ident) for k, ident in enumerate(self.idents * 2)]
        self.run_batch(helpers)
        new_counts = self.check_helpers(helpers, f"{phase} after")
        for ident, n in new_counts.items():
            want = 0 if ident in recorded_before else 1
            if n != want:
                self.fail(f"{phase} after: {n} helpers reported a new host key for {ident}, expected {want}")
        strict = [Helper(self, f"{phase}-strict-{k}", ident, "strict") for k, ident in enumerate(self.idents)]
        self.run_batch(strict)
        for ident, n in self.check_helpers(strict, f"{phase} strict").items():
            if n:
                self.fail(f"{phase} strict: a strict helper reported a new host key for {ident}")
        return len(helpers) + len(strict)

    # --- the two runs -------------------------------------------------------

    def run_a(self):
        self.known_hosts = f"{self.work}/a/known/known_hosts"  # neither exists yet
        helpers = [Helper(self, f"a-{k}", self.idents[k % len(self.idents)]) for k in range(self.args.processes)]
        wall, _ = self.run_batch(helpers)
        hung_before = self.hung
        new_counts = self.check_helpers(helpers, "run A")
        for ident, n in new_counts.items():
            if n != 1:
                self.fail(f"run A: {n} helpers reported a new host key for {ident}, expected 1")
        records, lines, recorded = self.check_file("run A", exactly_one=True)
        walls = [h.wall() for h in helpers]
        extra = self.normal_helpers("a", recorded)
        records, lines, _ = self.check_file("run A after", exactly_one=True)
        print(f"run A: {len(helpers)} processes at once, wall {wall:.1f} s (helper median {statistics.median(walls):.1f} s,"
              f" max {max(walls):.1f} s, limit {self.timeout} s), records {records}, lines {lines},"
              f" hung {self.hung - hung_before}, killed 0; then {extra} normal helpers", flush=True)
        return len(helpers) + extra

    def run_b(self):
        spread = 1.0  # a helper's lifetime, learnt from each round for the next
        total = seen = left_by_killed = extra = 0
        kinds = {"delay": 0, "lock": 0, "fchmod": 0, "write": 0, "fsync": 0}
        killed_unrecorded = 0
        hung_before = self.hung
        began = time.monotonic()
        records = lines = 0
        for r in range(self.args.rounds):
            self.known_hosts = f"{self.work}/b{r}/known_hosts"
            helpers = [Helper(self, f"b{r}-{k}", self.idents[k % len(self.idents)])
                       for k in range(self.args.round_processes)]
            for h in helpers:
                x = self.rng.random()
                if x < self.args.kill_fraction:
                    h.kill_at = self.rng.uniform(0, spread)
                elif x < self.args.kill_fraction + self.args.inject_fraction:
                    h.inject = self.rng.choice(INJECT_AT)
            _, s = self.run_batch(helpers, self.known_hosts + ".lock")
            seen += s
            new_counts = self.check_helpers(helpers, f"round {r}")
            dead = [h for h in helpers if h.killed_by in ("delay", "lock", "inject") and h.died_of_kill()]
            for h in dead:
                kinds[h.inject if h.killed_by == "inject" else h.killed_by] += 1
                killed_unrecorded += h.kill_unrecorded
            total += len(helpers)
            _, _, recorded = self.check_file(f"round {r} after the kills", exactly_one=False)
            for ident, n in new_counts.items():
                if n > 1:
                    self.fail(f"round {r}: {n} helpers reported a new host key for {ident}")
                if n == 1 and ident not in recorded:
                    self.fail(f"round {r}: a helper reported recording {ident}, but the file lacks it")
                if n == 0 and ident in recorded:
                    left_by_killed += 1  # only a killed helper can have written it
            survivors = [h.wall() for h in helpers if h not in dead]
            if survivors:
                spread = max(0.2, 1.2 * max(survivors))
            extra += self.normal_helpers(f"b{r}", recorded)
            records, lines, _ = self.check_file(f"round {r} after normal helpers", exactly_one=True)
        wall = time.monotonic() - began
        killed = sum(kinds.values())
        print(f"run B: {self.args.rounds} rounds of {self.args.round_processes} processes, wall {wall:.1f} s,"
              f" killed {killed}: after a random delay {kinds['delay']}, seen holding the lock {kinds['lock']}"
              f" ({killed_unrecorded} of them before their identity had a record), on entry to the append's"
              f" fchmod {kinds['fchmod']} / write {kinds['write']} / fsync {kinds['fsync']};"
              f" lock holders seen {seen}; records left by killed helpers {left_by_killed};"
              f" hung {self.hung - hung_before}; then {extra} normal helpers; last file: records {records},"
              f" lines {lines}", flush=True)
        return total + extra, killed


def lock_holders(ino):
    """The processes that hold a flock(2) lock on inode `ino`."""
    pids = set()
    with open("/proc/locks") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 6 or parts[1] != "FLOCK":
                continue  # another kind, or a waiter ("->")
            if int(parts[5].rsplit(":", 1)[1]) == ino:
                pids.add(int(parts[4]))
    return pids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--processes", type=int, default=200, help="helpers at once in run A")
    ap.add_argument("--rounds", type=int, default=10, help="kill rounds in run B")
    ap.add_argument("--round-processes", type=int, default=50, help="helpers at once in each round")
    ap.add_argument("--kill-fraction", type=float, default=0.3, help="share killed after a random delay")
    ap.add_argument("--inject-fraction", type=float, default=0.3,
                    help="share run under strace, SIGKILLed on entry to a call of the append")
    ap.add_argument("--append-kill-prob", type=float, default=0.5,
                    help="chance to kill a lock holder whose identity has no record yet")
    ap.add_argument("--holder-kill-prob", type=float, default=0.2, help="chance to kill another lock holder")
    ap.add_argument("--timeout", type=int, default=30, help="the helpers' timeoutS")
    ap.add_argument("--grace", type=float, default=5.0, help="seconds past the limit before a helper counts as hung")
    ap.add_argument("--hard-stop", type=float, default=10.0, help="seconds past that before it is killed")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    if os.geteuid() != 0:
        print("skipped: the soak needs root (sshd's privilege separation, the login user)")
        sys.exit(SKIPPED)
    args.kx = os.path.abspath(os.path.join(args.build, "kx-ssh"))
    if not os.access(args.kx, os.X_OK):
        sys.exit(f"missing {args.kx}")
    if args.inject_fraction > 0 and shutil.which("strace") is None:
        sys.exit("needs strace for the injected kills (or --inject-fraction 0)")
    if not os.path.exists("/proc/locks"):
        sys.exit("needs /proc/locks to see who holds the lock file")

    work = tempfile.mkdtemp(prefix="kx-soak-")
    os.chmod(work, 0o755)  # sshd reads authorized_keys as the login user
    soak = None
    try:
        user = login_user()
        keygen(work, "host", "-N", "")
        keygen(work, "client", "-N", "")
        port_a, port_b = shared_free_port(), shared_free_port()
        while port_b == port_a:
            port_b = shared_free_port()
        listen = [(a, p) for a in ("127.0.0.1", "::1") for p in (port_a, port_b)]
        soak = Soak(args, work, user, port_a, port_b)
        # Every helper must get in: no early drops of unauthenticated
        # connections, a queue long enough for all of them.
        soak.sshd = start_sshd(work, user, listen,
                               f"MaxStartups {4 * args.processes}\nMaxSessions {4 * args.processes}\n")
        print(f"seed {args.seed}; sshd on {', '.join(host_id(a, p) for a, p in listen)}; helper limit {args.timeout} s",
              flush=True)
        began = time.monotonic()
        processes = soak.run_a()
        b_processes, killed = soak.run_b()
        processes += b_processes
        print(f"total: processes {processes}, wall {time.monotonic() - began:.1f} s, hung {soak.hung},"
              f" killed {killed}, violations {len(soak.violations)}", flush=True)
    finally:
        if soak is not None and soak.sshd is not None:
            soak.sshd.terminate()
            soak.sshd.wait()
        if soak is not None and soak.violations:
            print(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if soak is None or soak.violations else 0)


if __name__ == "__main__":
    main()
