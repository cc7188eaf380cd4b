// The kit's own request check against the JSON Schema, over one table of
// good and bad requests: both must agree with the table on every row. The
// response schema's promises to readers (members it does not know pass,
// errorKind stays open, knownHostKeyFp only beside a mismatch). And the
// kinds: the kit's list, its types and the response schema name the same set.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import test from 'node:test';

import { ERROR_KINDS, REQUEST_MEMBERS, exec, requestProblem } from '../index.js';
import { requestSchema, requestValid, responseSchema, responseValid } from './support/responses.js';

const fp = `SHA256:${'A'.repeat(42)}E`;

// [good, request, what the row shows]
const rows = [
  [true, {}, 'no member at all'],
  [true, { op: '' }, 'empty op'],
  [true, { op: 'exec', host: 'h', port: 22, user: 'u', command: 'true', timeoutS: 5 }, 'an exec'],
  [true, { op: 'normalize_key', privateKeyB64: 'LS0t\r\nLS0=', passphrase: 'p' }, 'a key with line breaks'],
  [true, { op: 'version' }, 'version'],
  [true, { port: 0, timeoutS: 0, agentFD: 0 }, 'zero integers'],
  [true, { port: 65535, timeoutS: 86400, agentFD: 2147483647 }, 'largest integers'],
  [true, { hostKeyPolicy: 'strict' }, 'strict'],
  [true, { hostKeyPolicy: 'accept-new' }, 'accept-new'],
  [true, { hostKeyPolicy: '' }, 'empty policy'],
  [true, { returnCast: false, recordPath: '/tmp/r.cast', knownHostsPath: '/tmp/kh' }, 'paths'],
  [true, { agentKeyFp: fp }, 'a fingerprint'],
  [true, { command: 'printf "\\u00e9 \u2028"' }, 'any text but NUL'],
  [false, null, 'null'],
  [false, [], 'an array'],
  [false, 'exec', 'a string'],
  [false, { bogus: 1 }, 'an unknown member'],
  [false, { Op: 'exec' }, 'a member in another letter case'],
  [false, { op: 'Exec' }, 'an op in another letter case'],
  [false, { op: 'shell' }, 'an unknown op'],
  [false, { port: '22' }, 'a port as text'],
  [false, { port: 22.5 }, 'a fractional port'],
  [false, { port: -1 }, 'a negative port'],
  [false, { port: 65536 }, 'a port too large'],
  [false, { timeoutS: 86401 }, 'a time limit too large'],
  [false, { timeoutS: -5 }, 'a negative time limit'],
  [false, { agentFD: -1 }, 'a negative descriptor'],
  [false, { returnCast: 'true' }, 'a boolean as text'],
  [false, { returnCast: null }, 'null for a boolean'],
  [false, { host: null }, 'null for a text'],
  [false, { host: 'a\u0000b' }, 'a NUL in the host'],
  [false, { command: 'true\u0000' }, 'a NUL in the command'],
  [false, { passphrase: '\u0000' }, 'a NUL in the passphrase'],
  [false, { knownHostsPath: '/tmp/\u0000' }, 'a NUL in a path'],
  [false, { hostKeyPolicy: 'STRICT' }, 'a policy in another letter case'],
  [false, { agentKeyFp: 'SHA256:short' }, 'a short fingerprint'],
  [false, { agentKeyFp: `MD5:${'A'.repeat(43)}` }, 'another hash'],
  [false, { agentKeyFp: `${fp}=` }, 'a padded fingerprint'],
  [false, { privateKeyB64: 'not base64!' }, 'a key that is not base64'],
  [false, { privateKeyB64: 5 }, 'a key as a number'],
];

test('the kit check and the request schema agree on every row', () => {
  for (const [good, request, what] of rows) {
    assert.equal(requestValid(request), good, `schema, ${what}: ${JSON.stringify(request)}`);
    assert.equal(requestProblem(request) === null, good, `kit, ${what}: ${requestProblem(request)}`);
  }
});

const ok = { stdout: '', stderr: '', exitCode: 0, bytesOut: 0, durationMs: 1, hostKeyFp: '', newHostKey: false };
const failed = { ...ok, error: 'kx-ssh: x', errorKind: 'internal' };

// [valid, response, what the row shows]
const responses = [
  [true, ok, 'a bare success'],
  [true, { ...ok, stdout: 'aGk=', exitCode: 3, bytesOut: 2, truncated: true, hostKeyFp: fp, recording: '/r', castB64: 'eyJ9' }, 'every success member'],
  [true, { ...ok, error: 'kx-ssh: old helper' }, 'an error without a kind (an older helper)'],
  [true, failed, 'an error with a kind'],
  [true, { ...failed, errorKind: 'kind_of_a_later_helper' }, 'a kind this schema does not list'],
  [true, { ...failed, errorKind: 'host_key_mismatch', hostKeyFp: fp, knownHostKeyFp: fp }, 'a mismatch with both keys'],
  [true, { ...ok, version: '1.2.3', protocol: 2 }, 'a version answer'],
  [true, { ...failed, memberOfALaterHelper: [1] }, 'a member this schema does not name'],
  [false, { ...ok, stdout: undefined }, 'no stdout'],
  [false, { ...ok, stdout: 'a' }, 'stdout not base64'],
  [false, { ...ok, hostKeyFp: 'MD5:00' }, 'another fingerprint'],
  [false, { ...ok, errorKind: 'internal' }, 'a kind without an error'],
  [false, { ...failed, errorKind: 'Timeout' }, 'a kind that is no word of ours'],
  [false, { ...failed, knownHostKeyFp: fp }, 'the recorded key beside another kind'],
  [false, { ...ok, version: '1.2.3' }, 'a version without a protocol'],
];

test('the response schema takes what readers must take, and refuses the rest', () => {
  for (const [valid, response, what] of responses) {
    assert.equal(responseValid(JSON.parse(JSON.stringify(response))), valid, what);
  }
});

test('the kit knows the members the schema names, and no others', () => {
  assert.deepEqual([...REQUEST_MEMBERS].sort(), Object.keys(requestSchema.properties).sort());
});

test('the kinds are the same in the kit, its types and the response schema', () => {
  const schemaKinds = responseSchema.properties.errorKind.anyOf[0].enum;
  assert.equal(ERROR_KINDS.length, 21);
  assert.deepEqual([...schemaKinds].sort(), [...ERROR_KINDS].sort());
  const types = readFileSync(new URL('../index.d.ts', import.meta.url), 'utf8');
  const typed = types.match(/export type KnownErrorKind =([^;]*);/)[1].match(/'[a-z_]+'/g).map((k) => k.slice(1, -1));
  assert.deepEqual(typed.sort(), [...ERROR_KINDS].sort());
});

test('the kit refuses a bad request before it starts the helper', async () => {
  // A binary that does not exist: had the kit started it, the call would
  // fail with "internal", not "bad_request".
  const options = { binary: '/nonexistent/kx-ssh' };
  for (const request of [{ bogus: 1 }, { port: '22' }, { op: 'normalize_key' }, { agentFD: 3 }, { command: 'x'.repeat(1048577) }]) {
    await assert.rejects(exec(request, options), (err) => {
      assert.equal(err.kind, 'bad_request', err.message);
      assert.equal(err.response, null);
      assert.match(err.message, /^kx-ssh-client: bad request: /);
      return true;
    });
  }
  await assert.rejects(exec({}, options), (err) => err.kind === 'internal' && /cannot start/.test(err.message));
});
