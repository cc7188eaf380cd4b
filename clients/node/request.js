// The request's shape as the kit checks it before it starts the helper, and
// the error kinds the helper answers with. Kept in step with
// schema/request.schema.json and schema/response.schema.json by
// test/request.test.js, which runs this check and the JSON Schema over one
// table of requests; the kit itself carries no schema validator.

// Every errorKind the helper answers with today. A reader keeps the set
// open: a later helper may answer one not listed here.
export const ERROR_KINDS = Object.freeze([
  'bad_request',
  'key_missing',
  'key_invalid',
  'key_passphrase_required',
  'key_passphrase_wrong',
  'key_not_encrypted',
  'agent_unusable',
  'agent_key_count',
  'agent_key_not_found',
  'unreachable',
  'timeout',
  'canceled',
  'host_key_unknown',
  'host_key_mismatch',
  'auth_refused',
  'protocol',
  'connection_lost',
  'exec_refused',
  'recording_failed',
  'known_hosts_failed',
  'internal',
]);

// The largest body the helper reads.
export const MAX_REQUEST_BYTES = 1048576;

// Each check returns null for a good value, or what is wrong with it.
const oneOf = (values) => (v) =>
  values.includes(v) ? null : `must be one of ${values.map((x) => JSON.stringify(x)).join(', ')}`;

// Text that the helper hands to the system (names, paths, the command, the
// passphrase) cannot carry a NUL character there.
const systemText = (v) => {
  if (typeof v !== 'string') return 'must be a string';
  return v.includes('\0') ? 'must not hold a NUL character' : null;
};

const integer = (min, max) => (v) =>
  Number.isInteger(v) && v >= min && v <= max ? null : `must be an integer from ${min} to ${max}`;

const matching = (pattern, what) => (v) =>
  typeof v === 'string' && pattern.test(v) ? null : `must be ${what}`;

const MEMBERS = Object.freeze({
  op: oneOf(['', 'exec', 'normalize_key', 'version']),
  passphrase: systemText,
  host: systemText,
  user: systemText,
  port: integer(0, 65535),
  hostKeyPolicy: oneOf(['', 'strict', 'accept-new']),
  command: systemText,
  timeoutS: integer(0, 86400),
  knownHostsPath: systemText,
  recordPath: systemText,
  returnCast: (v) => (typeof v === 'boolean' ? null : 'must be true or false'),
  agentFD: integer(0, 2147483647),
  agentKeyFp: matching(/^SHA256:[A-Za-z0-9+/]{43}$/, 'a SHA256: fingerprint (43 characters of unpadded base64)'),
  privateKeyB64: matching(/^[A-Za-z0-9+/=\r\n]*$/, 'base64 text'),
});

// The names the request may hold, exactly as the helper's schema spells them.
export const REQUEST_MEMBERS = Object.freeze(Object.keys(MEMBERS));

// Returns null when `request` has the request's shape, else the first thing
// wrong with it ("member \"port\" must be ...").
export function requestProblem(request) {
  if (request === null || typeof request !== 'object' || Array.isArray(request)) {
    return 'the request must be an object';
  }
  for (const [name, value] of Object.entries(request)) {
    if (!Object.hasOwn(MEMBERS, name)) return `unknown member ${JSON.stringify(name)}`;
    const problem = MEMBERS[name](value);
    if (problem) return `member ${JSON.stringify(name)} ${problem}`;
  }
  return null;
}
