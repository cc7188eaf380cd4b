// Real components for the kit's tests: an OpenSSH sshd on 127.0.0.1 (a free
// port, its configuration and keys in a scratch directory) that lets in the
// /bin/sh test user, a real ssh-agent, keys made by ssh-keygen, a listener
// that never speaks and a port nobody listens on. Everything stays on
// loopback. sshd's privilege separation needs root: without it the tests
// that use a server are skipped.
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The helper under test: KX_SSH_BINARY, or the one scripts/build.sh builds.
export const binary = process.env.KX_SSH_BINARY ?? path.resolve(here, '../../../../build/kx-ssh');

const sshdPath = '/usr/sbin/sshd';
const privsepDir = '/run/sshd';

// The account the C++ fixtures log in as (tests/support/shell_user.cpp):
// made once, under the same lock, in the same way.
const shellUserName = 'kxtest';
const shellUserHome = '/var/lib/kxtest';
const shellUserLock = '/run/kxtest-user.lock';

// Why this machine cannot run the server, or null.
export async function unavailableReason() {
  if (process.getuid?.() !== 0) return "sshd's privilege separation needs root";
  try {
    await fs.access(sshdPath, fs.constants.X_OK);
  } catch {
    return `${sshdPath} is not installed`;
  }
  try {
    await fs.access(binary, fs.constants.X_OK);
  } catch {
    return `${binary} is not built (bash scripts/build.sh kx-ssh)`;
  }
  return null;
}

// Runs a program to its end; rejects when it fails.
export function run(file, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { encoding: 'utf8', ...options }, (err, stdout, stderr) => {
      if (err) {
        err.message += `\n${stderr}`;
        reject(err);
      } else {
        resolve(stdout);
      }
    });
  });
}

// What a test file's shared fixtures take in place of a test context: their
// clean-ups run, last first, once every test of the file has ended.
export function fileScope() {
  const cleanups = [];
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });
  return { after: (fn) => cleanups.push(fn) };
}

export async function scratchDir(t) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kx-kit-'));
  t.after(() => fs.rm(dir, { recursive: true, force: true }));
  return dir;
}

// The /bin/sh login user, made when missing. Without PAM, sshd refuses an
// account whose password is locked ("!", how useradd leaves it); "*" allows
// key logins only.
export async function shellUser() {
  const script = [
    `id -u ${shellUserName} >/dev/null 2>&1 || useradd --system --no-create-home --home-dir ${shellUserHome} --shell /bin/sh ${shellUserName}`,
    `usermod -p '*' ${shellUserName}`,
    `mkdir -p ${shellUserHome}`,
    `chown ${shellUserName}: ${shellUserHome}`,
    `chmod 0755 ${shellUserHome}`,
  ].join(' && ');
  await run('flock', [shellUserLock, 'sh', '-c', script]);
  return shellUserName;
}

// Makes a key pair with ssh-keygen at `file` (and `file`.pub). Returns the
// private key text's base64, the public key line and its fingerprint.
export async function makeKey(file, { type = 'ed25519', passphrase = '', comment = 'kit' } = {}) {
  await run('ssh-keygen', ['-q', '-t', type, '-N', passphrase, '-C', comment, '-f', file]);
  const publicLine = (await fs.readFile(`${file}.pub`, 'utf8')).trim();
  return {
    path: file,
    b64: (await fs.readFile(file)).toString('base64'),
    publicLine,
    fingerprint: fingerprintOf(publicLine),
  };
}

// "SHA256:" and the unpadded base64 of the SHA-256 of the key's wire form,
// as ssh-keygen -l prints it.
export function fingerprintOf(publicLine) {
  const blob = Buffer.from(publicLine.split(/\s+/)[1], 'base64');
  return `SHA256:${createHash('sha256').update(blob).digest('base64').replace(/=+$/, '')}`;
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

// An OpenSSH server on 127.0.0.1 that lets the /bin/sh test user in with the
// keys given to authorize(). Stopped when the test (or suite) `t` ends.
export class Sshd {
  static async start(t) {
    const sshd = new Sshd();
    sshd.dir = await scratchDir(t);
    t.after(() => sshd.stop());
    sshd.user = await shellUser();
    await fs.mkdir(privsepDir, { recursive: true, mode: 0o755 });
    // sshd reads the authorized keys as the login user.
    await fs.chmod(sshd.dir, 0o711);
    await fs.writeFile(path.join(sshd.dir, 'authorized_keys'), '', { mode: 0o644 });
    await sshd.newHostKey();
    for (let attempt = 0; ; attempt++) {
      sshd.port = await freePort();
      try {
        await sshd.launch();
        return sshd;
      } catch (err) {
        if (attempt >= 4) throw err;
      }
    }
  }

  // Replaces the host key: a server that was re-installed.
  async newHostKey() {
    const file = path.join(this.dir, 'host_key');
    await fs.rm(file, { force: true });
    await fs.rm(`${file}.pub`, { force: true });
    this.hostKey = await makeKey(file, { comment: 'host' });
    return this.hostKey.fingerprint;
  }

  async authorize(publicLine) {
    await fs.appendFile(path.join(this.dir, 'authorized_keys'), `${publicLine}\n`);
  }

  async restart() {
    await this.stop();
    await this.launch();
  }

  async launch() {
    const config = [
      `Port ${this.port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${this.hostKey.path}`,
      `AuthorizedKeysFile ${path.join(this.dir, 'authorized_keys')}`,
      'StrictModes no',
      'UsePAM no',
      'PidFile none',
      'PubkeyAuthentication yes',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin prohibit-password',
      `AllowUsers ${this.user}`,
      'UseDNS no',
      'PrintMotd no',
      'PrintLastLog no',
      'LogLevel DEBUG1',
    ].join('\n');
    const configPath = path.join(this.dir, 'sshd_config');
    await fs.writeFile(configPath, `${config}\n`);
    const log = path.join(this.dir, 'sshd.log');
    this.child = spawn(sshdPath, ['-D', '-E', log, '-f', configPath], { stdio: 'ignore' });
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      if (this.child.exitCode !== null) break;
      if (await connects(this.port)) return;
      await sleep(10);
    }
    await stopChild(this.child);
    const said = await fs.readFile(log, 'utf8').catch(() => '');
    throw new Error(`sshd did not come up on 127.0.0.1:${this.port}\n${said}`);
  }

  async stop() {
    await stopChild(this.child);
  }

  // An exec request for this server, with the inline key `key` (from makeKey).
  request(key, fields) {
    return {
      host: '127.0.0.1',
      port: this.port,
      user: this.user,
      hostKeyPolicy: 'accept-new',
      timeoutS: 10,
      privateKeyB64: key.b64,
      ...fields,
    };
  }
}

// A real ssh-agent on a socket in a scratch directory; stopped when `t` ends.
export class Agent {
  static async start(t) {
    const agent = new Agent();
    agent.dir = await scratchDir(t);
    agent.socketPath = path.join(agent.dir, 'agent.sock');
    agent.child = spawn('ssh-agent', ['-D', '-a', agent.socketPath], { stdio: 'ignore' });
    t.after(() => stopChild(agent.child));
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      if (await agent.reachable()) return agent;
      await sleep(10);
    }
    throw new Error(`ssh-agent did not come up at ${agent.socketPath}`);
  }

  reachable() {
    return new Promise((resolve) => {
      const socket = net.connect({ path: this.socketPath });
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
  }

  // Makes a key and adds it to the agent.
  async addNewKey(name) {
    const key = await makeKey(path.join(this.dir, name), { comment: `${name}@agent` });
    await run('ssh-add', ['-q', key.path], { env: { ...process.env, SSH_AUTH_SOCK: this.socketPath } });
    return key;
  }
}

// A loopback listener that accepts connections and never says a word: the
// peer of a handshake time-out. Closed when `t` ends.
export async function silentListener(t) {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return server.address().port;
}

// A loopback port on which nothing listens (bound once, then released).
export const closedPort = freePort;

// Writes an executable shell script that stands in for the helper.
export async function fakeHelper(dir, name, body) {
  const file = path.join(dir, name);
  await fs.writeFile(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}
