// exec() against the real helper and a real sshd on 127.0.0.1, logging in as
// the /bin/sh test user: the outcome as Buffers, and each failure a host must
// tell apart, by its kind.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { before, test } from 'node:test';

import { exec } from '../index.js';
import { Sshd, binary, closedPort, fileScope, makeKey, scratchDir, silentListener, unavailableReason } from './support/fixtures.js';
import { assertResponse, expectKind, expectOk } from './support/responses.js';

const skip = (await unavailableReason()) ?? false;
const options = { binary };
const suite = fileScope();
let sshd;
let dir;
let key;

before(async () => {
  if (skip) return;
  sshd = await Sshd.start(suite);
  dir = await scratchDir(suite);
  key = await makeKey(path.join(dir, 'user'));
  await sshd.authorize(key.publicLine);
});

// A fresh known-hosts path for each test, absolute.
let knownHostsCount = 0;
const freshKnownHosts = () => path.join(dir, `known_hosts_${++knownHostsCount}`);

test('success with an inline key: output as Buffers, the recording, then the recorded host key', { skip }, async () => {
  const knownHostsPath = freshKnownHosts();
  const first = await expectOk(
    exec(sshd.request(key, { command: "printf 'out\\377\\n'; echo err >&2; exit 3", knownHostsPath, returnCast: true }), options),
  );
  assert.deepEqual(first.stdout, Buffer.from('out\xff\n', 'latin1'));
  assert.deepEqual(first.stderr, Buffer.from('err\n'));
  assert.equal(first.exitCode, 3);
  assert.equal(first.bytesOut, 9);
  assert.equal(first.truncated, false);
  assert.equal(first.hostKeyFp, sshd.hostKey.fingerprint);
  assert.equal(first.newHostKey, true);
  assert.ok(Buffer.isBuffer(first.cast));
  assert.equal(JSON.parse(first.cast.toString('utf8').split('\n')[0]).version, 2);

  const second = await expectOk(exec(sshd.request(key, { command: 'id -un', knownHostsPath, hostKeyPolicy: 'strict' }), options));
  assert.equal(second.stdout.toString(), `${sshd.user}\n`);
  assert.equal(second.exitCode, 0);
  assert.equal(second.newHostKey, false);
  assert.equal(second.cast, undefined);
});

test('an encrypted inline key: key_passphrase_required', { skip }, async () => {
  const encrypted = await makeKey(path.join(dir, 'encrypted'), { passphrase: 'correct horse' });
  await sshd.authorize(encrypted.publicLine);
  await expectKind(exec(sshd.request(encrypted, { command: 'true', knownHostsPath: freshKnownHosts() }), options), 'key_passphrase_required');
});

test('a key the server does not accept: auth_refused', { skip }, async () => {
  const stranger = await makeKey(path.join(dir, 'stranger'));
  const err = await expectKind(exec(sshd.request(stranger, { command: 'true', knownHostsPath: freshKnownHosts() }), options), 'auth_refused');
  assert.equal(err.response.hostKeyFp, sshd.hostKey.fingerprint);
});

test('a closed port: unreachable', { skip }, async () => {
  const port = await closedPort();
  await expectKind(exec(sshd.request(key, { port, command: 'true', knownHostsPath: freshKnownHosts() }), options), 'unreachable');
});

test('a command that outlives its time limit: timeout', { skip }, async () => {
  const began = Date.now();
  await expectKind(exec(sshd.request(key, { command: 'sleep 30', timeoutS: 1, knownHostsPath: freshKnownHosts() }), options), 'timeout');
  // Each phase has its own limit: four of them at most, and a second more.
  assert.ok(Date.now() - began < 5000, `answered after ${Date.now() - began} ms`);
});

test('a server that never speaks: timeout in the handshake', { skip }, async (t) => {
  const port = await silentListener(t);
  const began = Date.now();
  const err = await expectKind(exec(sshd.request(key, { port, command: 'true', timeoutS: 1, knownHostsPath: freshKnownHosts() }), options), 'timeout');
  assert.ok(Date.now() - began < 5000, `answered after ${Date.now() - began} ms`);
  assert.equal(err.response.hostKeyFp, '');
});

test('strict and no record of the host: host_key_unknown, nothing recorded', { skip }, async () => {
  const knownHostsPath = freshKnownHosts();
  const err = await expectKind(
    exec(sshd.request(key, { command: 'true', hostKeyPolicy: 'strict', knownHostsPath }), options),
    'host_key_unknown',
  );
  assert.equal(err.response.hostKeyFp, sshd.hostKey.fingerprint);
  assert.equal(err.response.newHostKey, false);
  assert.equal(await fs.readFile(knownHostsPath, 'utf8').catch(() => ''), '');
});

test('a server re-installed with a new host key: host_key_mismatch names both keys', { skip }, async (t) => {
  const server = await Sshd.start(t);
  await server.authorize(key.publicLine);
  const knownHostsPath = freshKnownHosts();
  const recorded = server.hostKey.fingerprint;
  await expectOk(exec(server.request(key, { command: 'true', knownHostsPath }), options));
  const before = await fs.readFile(knownHostsPath, 'utf8');

  const offered = await server.newHostKey();
  await server.restart();
  assert.notEqual(offered, recorded);
  for (const hostKeyPolicy of ['accept-new', 'strict']) {
    const err = await expectKind(exec(server.request(key, { command: 'true', hostKeyPolicy, knownHostsPath }), options), 'host_key_mismatch');
    assert.equal(err.response.hostKeyFp, offered, hostKeyPolicy);
    assert.equal(err.response.knownHostKeyFp, recorded, hostKeyPolicy);
    assert.equal(err.response.newHostKey, false, hostKeyPolicy);
  }
  assert.equal(await fs.readFile(knownHostsPath, 'utf8'), before);
});

// The helper's own refusal, sent past the kit's check: the kit's refusal is
// in schema.test.js.
test('malformed requests sent straight to the helper: bad_request', async () => {
  for (const body of ['{"op":"exec","bogus":1}', '{"port":"22"}', '{"op":"shell"}', '{"op":"exec"} x', '']) {
    const response = await runRaw(body);
    assertResponse(response);
    assert.equal(response.errorKind, 'bad_request', `${JSON.stringify(body)}: ${response.error}`);
  }
});

// Runs the helper with `body` on its standard input and parses its one line.
function runRaw(body) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const out = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.on('error', reject);
    child.on('close', (code) => {
      const line = Buffer.concat(out).toString('utf8');
      try {
        assert.equal(code, 0);
        assert.match(line, /^[^\n]*\n$/);
        resolve(JSON.parse(line));
      } catch (err) {
        reject(err);
      }
    });
    child.stdin.end(body);
  });
}
