"""A throwaway OpenSSH server on loopback for the whole-process scripts: the
system benchmarks (bench/system/) and the soak (tests/system/soak.py).

Everything lives in a scratch directory the caller owns: host and client
keys, authorized_keys, sshd_config and sshd's log. As root the server lets
the login user BENCH_USER in (made here, login shell /bin/sh, key logins
only); otherwise it lets the current user in with whatever shell that user
has. Only loopback addresses are ever listened on.
"""
import os
import pwd
import shutil
import socket
import subprocess
import time

BENCH_USER = "kxbench"  # a user whose login shell is /bin/sh (made when we are root)


def free_port(addr="127.0.0.1"):
    """A TCP port that is free on `addr` right now (loopback only)."""
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def login_user():
    """The user the server lets in: BENCH_USER as root (made when missing),
    else the current user. Prepares sshd's privilege separation directory."""
    if os.geteuid() != 0:
        user = pwd.getpwuid(os.getuid()).pw_name
        print(f"note: not root, logging in as {user} with shell {pwd.getpwnam(user).pw_shell}")
        return user
    try:
        pwd.getpwnam(BENCH_USER)
    except KeyError:
        subprocess.run(["useradd", "-r", "-M", "-d", "/tmp", "-s", "/bin/sh", BENCH_USER], check=True)
    # Without PAM, sshd refuses accounts whose password is locked ("!"),
    # which is how useradd leaves them; "*" allows key logins only.
    subprocess.run(["usermod", "-p", "*", BENCH_USER], check=True)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    return BENCH_USER


def keygen(work, name, *extra):
    """An Ed25519 key pair `work/name` and `work/name.pub`."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-C", name, "-f", f"{work}/{name}", *extra],
                   check=True)


def fingerprint(pub_path):
    """The SHA256 fingerprint of a public key file, as ssh-keygen -l prints it."""
    out = subprocess.run(["ssh-keygen", "-l", "-f", pub_path], check=True, capture_output=True, text=True)
    return out.stdout.split()[1]


def host_id(addr, port):
    """The known-hosts identity of a server address: IPv6 in brackets."""
    return f"[{addr}]:{port}" if ":" in addr else f"{addr}:{port}"


def write_ssh_known_hosts(work, ports):
    """`work/ssh_known_hosts` for the OpenSSH client: the server's host key
    (`work/host.pub`) for 127.0.0.1 at each of `ports`."""
    kind, blob = open(f"{work}/host.pub").read().split()[:2]
    with open(f"{work}/ssh_known_hosts", "w") as f:
        for port in ports:
            f.write(f"[127.0.0.1]:{port} {kind} {blob}\n")


def ssh_argv(work, user, port, command, kex=None):
    """The OpenSSH client as the benchmarks run it: no configuration file,
    the client key `work/client` only, the host checked against
    `work/ssh_known_hosts`, no standard input; `kex` limits the key
    exchange to one method."""
    argv = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
            "-i", f"{work}/client", "-o", f"UserKnownHostsFile={work}/ssh_known_hosts",
            "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
            "-p", str(port), "-n"]
    if kex:
        argv += ["-o", f"KexAlgorithms={kex}"]
    return argv + [f"{user}@127.0.0.1", command]


def start_sshd(work, user, listen, extra_config=""):
    """Starts sshd -D with host key `work/host` and the client key
    `work/client.pub` authorized, listening on every (addr, port) in
    `listen`, and waits until each accepts. Returns the Popen; the caller
    terminates it. Exits the script when the server does not come up."""
    for addr, _ in listen:
        if addr not in ("127.0.0.1", "::1") and not addr.startswith("127."):
            raise ValueError(f"not a loopback address: {addr}")
    shutil.copy(f"{work}/client.pub", f"{work}/authorized_keys")
    os.chmod(f"{work}/authorized_keys", 0o644)
    listen_lines = "".join(f"ListenAddress {host_id(addr, port)}\n" for addr, port in listen)
    with open(f"{work}/sshd_config", "w") as f:
        f.write(f"""{listen_lines}HostKey {work}/host
AuthorizedKeysFile {work}/authorized_keys
StrictModes no
UsePAM no
PidFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers {user}
LogLevel ERROR
{extra_config}""")
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    log = open(f"{work}/sshd.log", "w")
    proc = subprocess.Popen([sshd, "-D", "-e", "-f", f"{work}/sshd_config"], stderr=log)
    log.close()
    for addr, port in listen:
        for _ in range(100):
            if proc.poll() is not None:
                break
            try:
                socket.create_connection((addr, port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            proc.terminate()
            proc.wait()
            raise SystemExit("sshd did not start: " + open(f"{work}/sshd.log").read())
        if proc.poll() is not None:
            raise SystemExit("sshd exited: " + open(f"{work}/sshd.log").read())
    return proc
