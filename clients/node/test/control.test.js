// What the kit does around the helper: an AbortSignal stops a running
// command (its marker never appears), the watchdog ends a helper that does
// not answer (SIGTERM, then SIGKILL), and version() tells the protocol, 1 for
// a helper that predates the question.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { exec, version } from '../index.js';
import { Sshd, binary, fakeHelper, fileScope, makeKey, scratchDir, unavailableReason } from './support/fixtures.js';
import { expectKind, expectOk } from './support/responses.js';

const skip = (await unavailableReason()) ?? false;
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

const exists = (file) => fs.access(file).then(() => true, () => false);

// A folder the login user can write its marker files into.
async function markerDir(t) {
  const scratch = await scratchDir(t);
  await fs.chmod(scratch, 0o711);
  const markers = path.join(scratch, 'markers');
  await fs.mkdir(markers);
  await fs.chmod(markers, 0o777);
  return markers;
}

async function waitFor(file, ms) {
  const until = Date.now() + ms;
  while (!(await exists(file))) {
    if (Date.now() > until) assert.fail(`${file} did not appear within ${ms} ms`);
    await sleep(20);
  }
}

test('an AbortSignal stops the running command: canceled within a second, the marker never appears', { skip }, async (t) => {
  const markers = await markerDir(t);
  const started = path.join(markers, 'started');
  const marker = path.join(markers, 'marker');
  const controller = new AbortController();
  const call = exec(
    sshd.request(key, {
      command: `touch ${started}; sleep 2; touch ${marker}`,
      timeoutS: 30,
      knownHostsPath: path.join(dir, 'known_hosts_cancel'),
    }),
    { binary, signal: controller.signal },
  );
  await waitFor(started, 10000);
  const abortedAt = Date.now();
  controller.abort();
  const err = await expectKind(call, 'canceled');
  const took = Date.now() - abortedAt;
  // The helper answered (the kit kills it only after its 2 s grace).
  assert.notEqual(err.response, null, err.message);
  assert.equal(err.response.errorKind, 'canceled');
  assert.ok(took < 1500, `answered ${took} ms after the signal`);
  // The command would have touched the marker 2 s after it started.
  await sleep(3000);
  assert.equal(await exists(marker), false, 'the remote command ran on after the cancel');
});

test('an AbortSignal that fired before the call: nothing starts', async () => {
  const controller = new AbortController();
  controller.abort();
  const err = await expectKind(exec({ command: 'true' }, { binary: '/nonexistent/kx-ssh', signal: controller.signal }), 'canceled');
  assert.equal(err.response, null);
});

test('the watchdog ends a helper that ignores SIGTERM: SIGKILL after the grace, kind timeout', async (t) => {
  const fakes = await scratchDir(t);
  const deaf = await fakeHelper(fakes, 'deaf', "trap '' TERM\nexec sleep 30");
  const began = Date.now();
  const err = await expectKind(exec({ command: 'true', timeoutS: 30 }, { binary: deaf, watchdogMs: 300, killGraceMs: 300 }), 'timeout');
  const took = Date.now() - began;
  assert.equal(err.response, null);
  assert.match(err.message, /SIGKILL/);
  assert.ok(took >= 600 && took < 1600, `ended after ${took} ms`);
});

test('the watchdog stops the real helper: it answers canceled, the kit says timeout', { skip }, async () => {
  const began = Date.now();
  const err = await expectKind(
    exec(sshd.request(key, { command: 'sleep 30', timeoutS: 30, knownHostsPath: path.join(dir, 'known_hosts_watchdog') }), {
      binary,
      watchdogMs: 1000,
    }),
    'timeout',
  );
  assert.notEqual(err.response, null, err.message);
  assert.equal(err.response.errorKind, 'canceled');
  assert.ok(Date.now() - began < 1000 + 1500, `ended after ${Date.now() - began} ms`);
});

test('version: the release and protocol 2', async () => {
  const answer = await expectOk(version({ binary }));
  assert.equal(answer.protocol, 2);
  assert.equal(typeof answer.version, 'string');
  assert.notEqual(answer.version, '');
});

test('version of a helper that predates the question: protocol 1', async (t) => {
  const fakes = await scratchDir(t);
  const old =
    '{"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,' +
    '"error":"kx-ssh: unsupported operation \\"version\\""}';
  const older = await fakeHelper(fakes, 'older', `cat >/dev/null\nprintf '%s\\n' '${old}'`);
  const answer = await expectOk(version({ binary: older }));
  assert.equal(answer.protocol, 1);
  assert.equal(answer.version, undefined);
});
