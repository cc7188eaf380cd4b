// normalizeKey() against the real helper, on keys made by ssh-keygen: an
// encrypted key without, with a wrong and with the right passphrase, a plain
// key with and without one, and bytes that are no key. Needs no server.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { before, test } from 'node:test';

import { normalizeKey } from '../index.js';
import { binary, fileScope, makeKey, run, scratchDir } from './support/fixtures.js';
import { expectKind, expectOk } from './support/responses.js';

const options = { binary };
const suite = fileScope();
let dir;
let encrypted;
let plain;

before(async () => {
  dir = await scratchDir(suite);
  encrypted = await makeKey(path.join(dir, 'encrypted'), { passphrase: 'correct horse' });
  plain = await makeKey(path.join(dir, 'plain'));
});

test('an encrypted key with its passphrase comes back decrypted', async () => {
  const { key } = await expectOk(normalizeKey({ privateKeyB64: encrypted.b64, passphrase: 'correct horse' }, options));
  assert.ok(Buffer.isBuffer(key));
  assert.match(key.toString(), /^-----BEGIN OPENSSH PRIVATE KEY-----\n/);
  // ssh-keygen reads the result without a passphrase and finds the same key.
  const file = path.join(dir, 'decrypted');
  await fs.writeFile(file, key, { mode: 0o600 });
  const publicLine = await run('ssh-keygen', ['-y', '-P', '', '-f', file]);
  assert.equal(publicLine.split(' ').slice(0, 2).join(' '), encrypted.publicLine.split(' ').slice(0, 2).join(' '));
});

test('a plain key without a passphrase comes back unchanged', async () => {
  const { key } = await expectOk(normalizeKey({ privateKeyB64: plain.b64 }, options));
  assert.deepEqual(key, await fs.readFile(plain.path));
});

// [what, the request's members (the keys by name), the kind]
const refusals = [
  ['an encrypted key without its passphrase', { key: 'encrypted' }, 'key_passphrase_required'],
  ['an encrypted key with a wrong passphrase', { key: 'encrypted', passphrase: 'wrong horse' }, 'key_passphrase_wrong'],
  ['a plain key with a passphrase', { key: 'plain', passphrase: 'correct horse' }, 'key_not_encrypted'],
  ['bytes that are no key', { bytes: 'not a key\n' }, 'key_invalid'],
];

for (const [what, given, kind] of refusals) {
  test(`${what}: ${kind}`, async () => {
    const keys = { encrypted, plain };
    const privateKeyB64 = given.key ? keys[given.key].b64 : Buffer.from(given.bytes).toString('base64');
    const request = given.passphrase === undefined ? { privateKeyB64 } : { privateKeyB64, passphrase: given.passphrase };
    await expectKind(normalizeKey(request, options), kind);
  });
}
