"""Starting one timed client through bench/system/spawn_measured, for the
whole-process benchmarks in bench/system/.

spawn_measured reports the client's wall time, its CPU (user + system time
of that process alone, from wait4) and its own peak RSS. Peak RSS read from
a child of a Python process would include the interpreter's own (a child's
ru_maxrss keeps the peak of the image it had before exec), hence the
launcher.
"""
import os
import subprocess
import sys


def run_measured(launcher, argv, stdin_path=None, env=None, stdout_path=None):
    """Runs argv once through `launcher`, standard input from `stdin_path`
    (else empty), standard output into `stdout_path` (created or emptied;
    else /dev/null), standard error to /dev/null. Returns (wall s, cpu s,
    peak RSS KiB, exit status); exits the script when the launcher fails."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    r, w = os.pipe()
    try:
        p = subprocess.Popen([launcher, str(w), *argv], stdin=stdin, stdout=stdout,
                             stderr=subprocess.DEVNULL, env=env, pass_fds=(w,))
        os.close(w)
        w = None
        with os.fdopen(r, "rb") as result:
            r = None
            report = result.read().split()
        if p.wait() != 0 or len(report) != 5:
            sys.exit(f"spawn_measured could not run {argv[0]}")
    finally:
        for fd in (r, w):
            if fd is not None:
                os.close(fd)
        for f in (stdin, stdout):
            if f is not subprocess.DEVNULL:
                f.close()
    wall_ns, user_us, sys_us, rss_kib, status = (int(x) for x in report)
    return wall_ns / 1e9, (user_us + sys_us) / 1e6, rss_kib, os.waitstatus_to_exitcode(status)
