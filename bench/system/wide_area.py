#!/usr/bin/python3
"""Wide-area exec benchmark: kx-ssh, the OpenSSH client (with the key
exchange libssh picks, and with its own default) and the bare libssh client,
each running `true`, 10 MiB and 100 MiB of output, straight to a throwaway
sshd on 127.0.0.1 and through bench/system/delay_proxy, which holds every chunk D ms
in each direction (round-trip time 2D).

A round runs every client once at every point (direct, then each D) back to
back, the clients' order rotated from round to round, so that every figure
derived from two runs (round trips, ratios) comes from runs of one round and
a machine whose speed drifts during the run still gives meaningful figures.
Per round and client:

  round trips at D = (wall through the proxy at D - wall direct) / 2D
  ratio to kx-ssh  = wall of the client / wall of kx-ssh at the same point

and the report gives the medians over the rounds. Every client writes its
standard output into a scratch file (kx-ssh its JSON response), and every
run is checked: exit status 0 and every byte of the output there (kx-ssh:
no error, exit code 0, bytesOut). 1 GiB runs only at D = 0, for kx-ssh and
the bare client, for their peak RSS.

A second kx-ssh binary (--kx-ssh-b) runs beside the first as one more
client, so that two builds are compared in one invocation.

Usage: bench/system/wide_area.py BUILD_DIR [--runs N] [--big-runs N] [--gib-runs N] [--delays 0,10,25,50]
         [--kx-ssh PATH] [--label TEXT] [--kx-ssh-b PATH] [--label-b TEXT] [--out DIR] [--png PATH]
       bench/system/wide_area.py BUILD_DIR --timeline D     (one `true` per client through a
         logging proxy: the chunk timeline of each connection)
       bench/system/wide_area.py --plot RESULTS_JSON --png PATH  (redraw the picture)
(scripts/wide_area.sh builds first and passes build/.)
"""
import argparse
import base64
import io
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The throwaway sshd is the tests' fixture too (the soak runs on it).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))

from measure import run_measured  # noqa: E402
from sshd_fixture import free_port, keygen, login_user, ssh_argv, start_sshd, write_ssh_known_hosts  # noqa: E402

MIB = 1 << 20
WORKS = [  # (name, command, bytes of output)
    ("true", "true", 0),
    ("10 MiB", "head -c 10485760 /dev/zero", 10 * MIB),
    ("100 MiB", "head -c 104857600 /dev/zero", 100 * MIB),
]
GIB_WORK = ("1 GiB", "head -c 1073741824 /dev/zero", 1024 * MIB)
DIRECT = "direct"  # the point without the proxy
CURVE = "curve25519-sha256"  # the key exchange libssh picks against OpenSSH


def start_proxy(proxy_bin, target_port, delay_ms, log_path=None):
    """A delay_proxy in front of 127.0.0.1:target_port; returns (Popen, port)."""
    argv = [proxy_bin, "--to", str(target_port), "--delay-ms", str(delay_ms)]
    if log_path:
        argv += ["--log", log_path]
    p = subprocess.Popen(argv, stdout=subprocess.PIPE)
    line = p.stdout.readline()
    if not line.strip().isdigit():
        p.kill()
        p.wait()
        sys.exit(f"delay_proxy did not start (delay {delay_ms} ms)")
    return p, int(line)


class Bench:
    """The server, the proxies and the clients of one invocation."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.launcher = os.path.abspath(os.path.join(args.build, "bench", "spawn_measured"))
        self.bare = os.path.abspath(os.path.join(args.build, "bench", "bare_ssh_client"))
        self.proxy_bin = os.path.abspath(os.path.join(args.build, "bench", "delay_proxy"))
        self.kx = os.path.abspath(args.kx_ssh or os.path.join(args.build, "kx-ssh"))
        self.kx_b = os.path.abspath(args.kx_ssh_b) if args.kx_ssh_b else None
        for p in (self.launcher, self.bare, self.proxy_bin, self.kx, self.kx_b):
            if p and not os.access(p, os.X_OK):
                sys.exit(f"missing {p}")
        self.procs = []
        self.env = {"PATH": "/usr/bin:/bin", "HOME": work}
        self.out_path = f"{work}/out"
        self.requests = {}  # (port, command) -> the kx-ssh request file

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait()

    def start(self, delays):
        self.user = login_user()
        keygen(self.work, "host", "-N", "")
        keygen(self.work, "client", "-N", "")
        self.sshd_port = free_port()
        self.procs.append(start_sshd(self.work, self.user, [("127.0.0.1", self.sshd_port)], "MaxStartups 100\n"))
        self.ports = {DIRECT: self.sshd_port}
        for d in delays:
            p, port = start_proxy(self.proxy_bin, self.sshd_port, d)
            self.procs.append(p)
            self.ports[d] = port
        self.key_b64 = base64.b64encode(open(f"{self.work}/client", "rb").read()).decode()
        self.write_ssh_known_hosts()
        self.kx_known = f"{self.work}/kx/known_hosts"
        os.makedirs(os.path.dirname(self.kx_known), mode=0o700, exist_ok=True)

    def write_ssh_known_hosts(self, extra_ports=()):
        write_ssh_known_hosts(self.work, [*self.ports.values(), *extra_ports])

    def kx_request(self, port, command):
        path = self.requests.get((port, command))
        if path is None:
            path = self.requests[(port, command)] = f"{self.work}/req-{len(self.requests)}.json"
            req = {"op": "exec", "host": "127.0.0.1", "port": port, "user": self.user,
                   "hostKeyPolicy": "accept-new", "command": command, "timeoutS": 300,
                   "knownHostsPath": self.kx_known, "privateKeyB64": self.key_b64}
            with open(path, "w") as f:
                json.dump(req, f)
        return path

    def clients(self):
        """[(label, kind, make(port, command) -> (argv, stdin_path))]; kind
        "kx" answers in JSON, "raw" writes the command's output as it is."""
        kx = lambda binary: (lambda port, cmd: ([binary], self.kx_request(port, cmd)))
        out = [(self.args.label, "kx", kx(self.kx))]
        if self.kx_b:
            out.append((self.args.label_b, "kx", kx(self.kx_b)))
        out += [
            ("ssh, same kex (curve25519)", "raw", lambda port, cmd: (ssh_argv(self.work, self.user, port, cmd, CURVE), None)),
            ("ssh, default kex", "raw", lambda port, cmd: (ssh_argv(self.work, self.user, port, cmd), None)),
            ("bare libssh client", "raw",
             lambda port, cmd: ([self.bare, "127.0.0.1", str(port), self.user, f"{self.work}/client", cmd], None)),
        ]
        return out

    def run(self, client, port, command, size):
        """One checked run; returns (wall s, cpu s, peak RSS KiB)."""
        label, kind, make = client
        argv, stdin_path = make(port, command)
        wall, cpu, rss, status = run_measured(self.launcher, argv, stdin_path, self.env, self.out_path)
        where = f"{label}, port {port}, {command!r}"
        if status != 0:
            sys.exit(f"{where}: exit status {status}")
        if kind == "kx":
            with open(self.out_path, "rb") as f:
                resp = json.loads(f.read())
            if resp.get("error") or resp.get("exitCode") != 0 or resp.get("bytesOut") != size:
                sys.exit(f"{where}: error {resp.get('error')!r}, exit code {resp.get('exitCode')}, "
                         f"bytesOut {resp.get('bytesOut')} (expected {size})")
        elif os.path.getsize(self.out_path) != size:
            sys.exit(f"{where}: {os.path.getsize(self.out_path)} bytes of output (expected {size})")
        return wall, cpu, rss


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def summarise(raw, labels, points):
    """raw[work][label][point] = [(wall, cpu, rss) per round]. Medians, round
    trips against the direct run and ratios to the first label (kx-ssh),
    round by round."""
    out = {}
    for work, by_label in raw.items():
        out[work] = {}
        for label in labels:
            if label not in by_label:
                continue
            rows = {}
            for point in points:
                runs = by_label[label].get(str(point))
                if not runs:
                    continue
                base = by_label[labels[0]].get(str(point))
                direct = by_label[label].get(DIRECT)
                row = {"wall": median(r[0] for r in runs), "cpu": median(r[1] for r in runs),
                       "rss_kib": median(r[2] for r in runs), "runs": len(runs)}
                if base:
                    row["ratio_to_kx"] = median(r[0] / b[0] for r, b in zip(runs, base))
                if direct and point == 0:
                    row["proxy_cost"] = median(r[0] / d[0] for r, d in zip(runs, direct))
                if direct and point not in (DIRECT, 0):
                    row["round_trips"] = median((r[0] - d[0]) / (2 * point / 1000) for r, d in zip(runs, direct))
                # The slope from the next smaller positive delay. A direct
                # run can carry stalls that no run through the proxy has (a
                # delayed acknowledgement holding a write back on loopback;
                # the proxy acknowledges at once), which the difference to
                # the direct run counts as negative round trips; between two
                # delays they cancel out.
                positive = sorted(p for p in points if p != DIRECT and p > 0)
                if point in positive and positive.index(point) > 0:
                    frm = positive[positive.index(point) - 1]
                    prev = by_label[label].get(str(frm))
                    if prev:
                        row["marginal_from"] = frm
                        row["marginal_round_trips"] = median((r[0] - q[0]) / (2 * (point - frm) / 1000)
                                                             for r, q in zip(runs, prev))
                rows[str(point)] = row
            out[work][label] = rows
    return out


def print_table(title, head, columns, rows):
    """One Markdown table: `head` and `columns` name its columns; `rows`
    yields (leading cells, cells per column); a row without a figure in any
    column is left out."""
    print(f"\n{title}\n")
    print("| " + " | ".join([*head, *columns]) + " |")
    print("|" + "---|" * (len(head) + len(columns)))
    for lead, cells in rows:
        if any(cells):
            print("| " + " | ".join([*lead, *cells]) + " |")


def print_tables(summary, labels, delays):
    points = [DIRECT, *delays]

    def per_point(columns, cell, where=lambda point: point if point == DIRECT else f"{point} ms"):
        """Rows of work x point, a cell per column from cell(row) of its run."""
        for work, by_label in summary.items():
            for point in points:
                found = [by_label.get(label, {}).get(str(point)) for label in columns]
                yield [f"`{work}`", where(point)], [cell(row) if row else "" for row in found]

    def wall(row):
        return f"{row['wall']:.3f} s" + (f" ({row['round_trips']:.1f})" if "round_trips" in row else "")

    def marginal_rows():
        for work, by_label in summary.items():
            for point in delays:
                rows = [by_label.get(l, {}).get(str(point), {}) for l in labels]
                cells = [f"{r['marginal_round_trips']:.1f}" if "marginal_round_trips" in r else "" for r in rows]
                frm = next((r["marginal_from"] for r in rows if "marginal_from" in r), None)
                yield [f"`{work}`", f"{frm} to {point} ms"], cells

    def proxy_rows():
        for work, by_label in summary.items():
            yield [f"`{work}`"], [f"{by_label[l]['0']['proxy_cost']:.2f}x"
                                  if "proxy_cost" in by_label.get(l, {}).get("0", {}) else "" for l in labels]

    print_table("wall time, median (round trips: (wall at D - wall direct) / 2D, median of rounds)",
                ["work", "D (RTT)"], labels,
                per_point(labels, wall, lambda point: "direct" if point == DIRECT else f"{point} ms ({2 * point} ms)"))
    print_table("round trips per added RTT: (wall at D - wall at the next smaller D) / (2 * difference), "
                "median of rounds", ["work", "D"], labels, marginal_rows())
    others = labels[1:]
    print_table(f"wall time relative to {labels[0]}, median of per-round ratios", ["work", "D"], others,
                per_point(others, lambda row: f"{row['ratio_to_kx']:.2f}x"))
    print_table("the proxy's own cost: wall at D = 0 / wall direct, median of per-round ratios", ["work"], labels,
                proxy_rows())
    print_table("peak RSS, median (MiB)", ["work", "D"], labels,
                per_point(labels, lambda row: f"{row['rss_kib'] / 1024:.1f}"))
    sys.stdout.flush()


def plot(summary, labels, delays, png_path, title_note=""):
    """Wall time against round-trip time, one line per client, one panel per
    work (the runs through the proxy; D = 0 is RTT 0)."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    works = [w for w in summary if w != GIB_WORK[0]]
    fig, axes = plt.subplots(1, len(works), figsize=(4.2 * len(works), 3.6), dpi=80, squeeze=False)
    axes = axes[0]
    # kx-ssh wide and solid, the bare client dotted with open markers on top:
    # the two often coincide and both must stay visible.
    styles = [dict(fmt="o-", linewidth=2.6, markersize=5), dict(fmt="s--", linewidth=1.6, markersize=4),
              dict(fmt="^-", linewidth=1.2, markersize=4), dict(fmt="v-.", linewidth=1.2, markersize=4),
              dict(fmt="D:", linewidth=1.6, markersize=5, markerfacecolor="none")]
    if len(labels) == 4:  # no second kx-ssh: the bare client keeps its style
        styles = [styles[0], *styles[2:]]
    for ax, work in zip(axes, works):
        for i, label in enumerate(labels):
            rows = summary[work].get(label, {})
            xs = [2 * d for d in delays if str(d) in rows]
            ys = [rows[str(d)]["wall"] for d in delays if str(d) in rows]
            if xs:
                style = dict(styles[i % len(styles)])
                ax.plot(xs, ys, style.pop("fmt"), label=label, **style)
        ax.set_title("true (no output)" if work == "true" else f"{work} of output", fontsize=10)
        ax.set_xlabel("round-trip time (ms)", fontsize=9)
        ax.set_xticks([2 * d for d in delays])
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
        ax.tick_params(labelsize=8)
    axes[0].set_ylabel("wall time, median (s)", fontsize=9)
    axes[0].legend(fontsize=7, loc="upper left")
    if title_note:
        fig.suptitle(title_note, fontsize=9)
    fig.tight_layout()
    # A few dozen colours are enough for lines on white: a palette image is a
    # fraction of the size.
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=80)
    plt.close(fig)
    from PIL import Image
    buf.seek(0)
    Image.open(buf).convert("RGB").quantize(colors=48).save(png_path, optimize=True)


def timeline(bench, delay):
    """One `true` per client through a logging proxy at `delay` ms: prints
    every chunk of each connection with its time since the accept."""
    log_path = f"{bench.work}/timeline.log"
    p, port = start_proxy(bench.proxy_bin, bench.sshd_port, delay, log_path)
    bench.procs.append(p)
    bench.write_ssh_known_hosts([port])
    clients = bench.clients()
    for c in clients:  # record the host key, warm the caches
        bench.run(c, port, "true", 0)
    seen = 0
    for c in clients:
        wall = bench.run(c, port, "true", 0)[0]
        time.sleep(2 * delay / 1000 + 0.2)  # the proxy logs the last ends after the delay
        lines = open(log_path).read().splitlines()
        conns = [ln.split() for ln in lines[seen:]]
        seen = len(lines)
        last = max(int(f[1]) for f in conns)
        print(f"\n{c[0]}: wall {wall * 1000:.1f} ms, delay {delay} ms each way (connection {last})")
        for f in conns:
            if int(f[1]) == last:
                print(f"  {f[2]:>10} ms  {f[3]}  {f[4]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?")
    ap.add_argument("--runs", type=int, default=7, help="rounds for `true` and 10 MiB")
    ap.add_argument("--big-runs", type=int, default=3, help="rounds for 100 MiB")
    ap.add_argument("--gib-runs", type=int, default=3, help="rounds of 1 GiB at D = 0 (0: none)")
    ap.add_argument("--delays", default="0,10,25,50", help="one-way delays in ms")
    ap.add_argument("--works", default="true,10 MiB,100 MiB", help="which works, by name")
    ap.add_argument("--kx-ssh", help="the kx-ssh binary (default BUILD_DIR/kx-ssh)")
    ap.add_argument("--kx-ssh-b", help="a second kx-ssh binary, run as one more client")
    ap.add_argument("--label", default="kx-ssh", help="the first kx-ssh binary's label")
    ap.add_argument("--label-b", default="kx-ssh B", help="the second one's label")
    ap.add_argument("--out", help="where the results JSON goes (default BUILD_DIR/wide-area/)")
    ap.add_argument("--png", help="write the picture here (default: beside the results)")
    ap.add_argument("--timeline", type=int, metavar="D", help="only the chunk timeline of `true` at D ms")
    ap.add_argument("--plot", metavar="RESULTS_JSON", help="only redraw the picture from saved results")
    args = ap.parse_args()

    if args.plot:
        saved = json.load(open(args.plot))
        plot(saved["summary"], saved["labels"], saved["delays"], args.png or "wide_area.png", saved.get("note", ""))
        return
    if not args.build:
        ap.error("BUILD_DIR is required")
    delays = [int(d) for d in args.delays.split(",")]
    if any(d < 0 for d in delays) or 0 not in delays:
        ap.error("--delays: non-negative, and 0 among them (the proxy's own cost)")
    names = [w.strip() for w in args.works.split(",")]
    works = [w for w in WORKS if w[0] in names]
    if len(works) != len(names):
        ap.error(f"--works: known are {', '.join(w[0] for w in WORKS)}")

    # A terminated run still stops its server and proxies.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    work_dir = tempfile.mkdtemp(prefix="kx-wide-")
    os.chmod(work_dir, 0o755)  # sshd reads authorized_keys as the login user
    bench = Bench(args, work_dir)
    started = time.monotonic()
    try:
        bench.start([] if args.timeline is not None else delays)
        if args.timeline is not None:
            timeline(bench, args.timeline)
            return
        clients = bench.clients()
        labels = [c[0] for c in clients]
        points = [DIRECT, *delays]

        # Every client once at every point: fails loudly rather than timing
        # an error, and lets kx-ssh record the host key for every port.
        for point in points:
            for c in clients:
                bench.run(c, bench.ports[point], "true", 0)

        raw = {}
        print(f"rounds: {args.runs} (true, 10 MiB), {args.big_runs} (100 MiB), {args.gib_runs} (1 GiB); "
              f"delays {delays} ms each way; "
              f"clients: {', '.join(labels)}", flush=True)
        for name, command, size in works:
            raw[name] = {label: {} for label in labels}
            for r in range(args.big_runs if size >= 100 * MIB else args.runs):
                order = clients[r % len(clients):] + clients[:r % len(clients)]
                for point in points:
                    for c in order:
                        raw[name][c[0]].setdefault(str(point), []).append(
                            bench.run(c, bench.ports[point], command, size))
            print(f"{name}: done at {time.monotonic() - started:.0f} s", flush=True)
        if args.gib_runs > 0:
            name, command, size = GIB_WORK
            gib_clients = [c for c in clients if c[1] == "kx" or c[0] == "bare libssh client"]
            raw[name] = {c[0]: {} for c in gib_clients}
            for r in range(args.gib_runs):
                for c in gib_clients:
                    raw[name][c[0]].setdefault("0", []).append(bench.run(c, bench.ports[0], command, size))
            print(f"{name}: done at {time.monotonic() - started:.0f} s", flush=True)

        summary = summarise(raw, labels, points)
        print_tables(summary, labels, delays)
        out_dir = args.out or os.path.join(args.build, "wide-area")
        os.makedirs(out_dir, exist_ok=True)
        note = time.strftime("%Y-%m-%d") + f", medians of {args.runs} rounds"
        if any(size >= 100 * MIB for _, _, size in works):
            note += f" ({args.big_runs} for 100 MiB)"
        results = {"labels": labels, "delays": delays, "runs": args.runs, "big_runs": args.big_runs,
                   "gib_runs": args.gib_runs,
                   "note": note, "summary": summary, "raw": raw}
        json_path = os.path.join(out_dir, "wide_area.json")
        with open(json_path, "w") as f:
            json.dump(results, f, separators=(",", ":"))
        png = args.png or os.path.join(out_dir, "wide_area.png")
        plot(summary, labels, delays, png, note)
        print(f"\nresults: {json_path}\npicture: {png}\ntotal: {time.monotonic() - started:.0f} s")
    finally:
        bench.close()
        shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
