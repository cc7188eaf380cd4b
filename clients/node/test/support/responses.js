// Checks on what the kit hands back: every response the helper wrote must
// satisfy schema/response.schema.json (ajv, JSON Schema 2020-12), and a
// failure must be a KxSshError of the expected kind.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import Ajv2020 from 'ajv/dist/2020.js';

import { KxSshError } from '../../index.js';

const load = (name) => JSON.parse(readFileSync(new URL(`../../schema/${name}`, import.meta.url), 'utf8'));

export const requestSchema = load('request.schema.json');
export const responseSchema = load('response.schema.json');

const ajv = new Ajv2020({ allErrors: true, strict: true });
export const requestValid = ajv.compile(requestSchema);
export const responseValid = ajv.compile(responseSchema);

export function assertResponse(response) {
  assert.ok(responseValid(response), `response does not fit the schema: ${ajv.errorsText(responseValid.errors)}\n${JSON.stringify(response)}`);
}

// Awaits a call that must succeed; checks its response.
export async function expectOk(promise) {
  let result;
  try {
    result = await promise;
  } catch (err) {
    assert.fail(`expected success, got ${err?.kind ?? ''}: ${err?.message}`);
  }
  assertResponse(result.response);
  return result;
}

// Awaits a call that must fail with `kind`; checks the helper's response when
// there is one. Returns the error.
export async function expectKind(promise, kind) {
  let err;
  try {
    const result = await promise;
    assert.fail(`expected ${kind}, got success: ${JSON.stringify(result.response)}`);
  } catch (e) {
    if (e instanceof assert.AssertionError) throw e;
    err = e;
  }
  assert.ok(err instanceof KxSshError, `expected a KxSshError, got ${err}`);
  if (err.response !== null) assertResponse(err.response);
  assert.equal(err.kind, kind, `kind of: ${err.message}`);
  return err;
}
