// exec() signing through a real ssh-agent that the kit hands to the helper
// as descriptor 3: by socket path (the kit connects) or by a descriptor the
// host opened; agents holding no key, one key and two keys, with and without
// agentKeyFp.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { before, test } from 'node:test';

import { exec } from '../index.js';
import { Agent, Sshd, binary, fileScope, makeKey, scratchDir, unavailableReason } from './support/fixtures.js';
import { expectKind, expectOk } from './support/responses.js';

const skip = (await unavailableReason()) ?? false;
const suite = fileScope();
let sshd;
let dir;

before(async () => {
  if (skip) return;
  sshd = await Sshd.start(suite);
  dir = await scratchDir(suite);
});

let knownHostsCount = 0;
const request = (fields) => ({
  host: '127.0.0.1',
  port: sshd.port,
  user: sshd.user,
  command: 'echo signed',
  timeoutS: 10,
  knownHostsPath: path.join(dir, `known_hosts_${++knownHostsCount}`),
  ...fields,
});

// A connected socket to the agent whose descriptor the host owns, as a host
// that opened the connection itself would hold it. Paused before it connects,
// so this process never reads what the agent sends the helper.
async function openAgentDescriptor(t, socketPath) {
  const socket = net.createConnection({ path: socketPath });
  socket.pause();
  t.after(() => socket.destroy());
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  return socket._handle.fd;
}

test('an agent holding one key, by socket path and by descriptor', { skip }, async (t) => {
  const agent = await Agent.start(t);
  const only = await agent.addNewKey('only');
  await sshd.authorize(only.publicLine);

  const bySocket = await expectOk(exec(request(), { binary, agent: { socketPath: agent.socketPath } }));
  assert.equal(bySocket.stdout.toString(), 'signed\n');
  assert.equal(bySocket.hostKeyFp, sshd.hostKey.fingerprint);

  const fd = await openAgentDescriptor(t, agent.socketPath);
  const byDescriptor = await expectOk(exec(request(), { binary, agent: { fd } }));
  assert.equal(byDescriptor.stdout.toString(), 'signed\n');
});

test('an agent holding no key: agent_key_count', { skip }, async (t) => {
  const agent = await Agent.start(t);
  await expectKind(exec(request(), { binary, agent: { socketPath: agent.socketPath } }), 'agent_key_count');
});

test('an agent holding two keys: agent_key_count, unless agentKeyFp picks one', { skip }, async (t) => {
  const agent = await Agent.start(t);
  const first = await agent.addNewKey('first');
  const second = await agent.addNewKey('second');
  // Only the second is let in: a helper that signs with the first, or offers
  // both, is refused or answers another kind.
  await sshd.authorize(second.publicLine);
  const options = { binary, agent: { socketPath: agent.socketPath } };

  await expectKind(exec(request(), options), 'agent_key_count');

  const picked = await expectOk(exec(request({ agentKeyFp: second.fingerprint }), options));
  assert.equal(picked.stdout.toString(), 'signed\n');

  await expectKind(exec(request({ agentKeyFp: first.fingerprint }), options), 'auth_refused');

  const absent = await makeKey(path.join(dir, 'absent'));
  await expectKind(exec(request({ agentKeyFp: absent.fingerprint }), options), 'agent_key_not_found');
});

test('an agent socket nobody listens on: agent_unusable, from the kit', { skip }, async () => {
  const err = await expectKind(exec(request(), { binary, agent: { socketPath: path.join(dir, 'no-agent.sock') } }), 'agent_unusable');
  assert.equal(err.response, null);
});
