// kx-ssh-client: runs the kx-ssh helper for a Node host application, one
// helper process per call. It checks the request before the helper starts,
// hands an SSH agent over as descriptor 3, always closes the helper's
// standard input, bounds the whole call with a watchdog, stops the helper
// on an AbortSignal, and turns the one response line into Buffers or a
// KxSshError whose `kind` a program can branch on. No run-time dependencies.
import { spawn } from 'node:child_process';
import net from 'node:net';

import { ERROR_KINDS, MAX_REQUEST_BYTES, REQUEST_MEMBERS, requestProblem } from './request.js';

export { ERROR_KINDS, MAX_REQUEST_BYTES, REQUEST_MEMBERS, requestProblem };

// The descriptor the agent socket gets in the helper.
export const AGENT_FD = 3;
// The helper's own time limit when the request gives none (or one out of range).
const DEFAULT_TIMEOUT_S = 30;
// How long a helper told to stop (SIGTERM) may take to answer before it is
// killed. The helper answers within 1 s.
const DEFAULT_KILL_GRACE_MS = 2000;
// Standard error is only read for the one line a helper prints when it could
// not write its response.
const MAX_STDERR_BYTES = 64 * 1024;
// What an older helper (protocol 1) answers to {"op":"version"}.
const UNSUPPORTED_VERSION = 'kx-ssh: unsupported operation "version"';

// A failed call. `kind` is the response's errorKind when the helper answered
// (a reader keeps the set open), or the kit's own judgement when it did not:
// bad_request (the kit refused the request), agent_unusable (the agent socket
// could not be reached), timeout (the watchdog ran out), canceled (the
// AbortSignal fired) or internal. `response` is the helper's parsed answer,
// or null when there was none.
export class KxSshError extends Error {
  constructor(kind, message, response = null, options = undefined) {
    super(message, options);
    this.name = 'KxSshError';
    this.kind = kind;
    this.response = response;
  }
}

// Runs one command. Resolves with the outcome (a non-zero exit status is no
// error); rejects with a KxSshError.
export async function exec(request, options = {}) {
  if (request?.op !== undefined && request.op !== '' && request.op !== 'exec') {
    throw badRequest(`exec() sends op "exec", not ${JSON.stringify(request.op)}`);
  }
  const response = await call({ ...request, op: 'exec' }, options, timeoutOf(request));
  return {
    stdout: fromBase64(response.stdout),
    stderr: fromBase64(response.stderr),
    exitCode: response.exitCode,
    bytesOut: response.bytesOut,
    truncated: response.truncated === true,
    durationMs: response.durationMs,
    hostKeyFp: response.hostKeyFp,
    newHostKey: response.newHostKey,
    recording: response.recording,
    cast: response.castB64 ? fromBase64(response.castB64) : undefined,
    response,
  };
}

// Checks a private key, or decrypts it with its passphrase. Resolves with the
// unencrypted key text as a Buffer.
export async function normalizeKey(request, options = {}) {
  if (request?.op !== undefined && request.op !== 'normalize_key') {
    throw badRequest(`normalizeKey() sends op "normalize_key", not ${JSON.stringify(request.op)}`);
  }
  if (options.agent !== undefined) throw badRequest('normalize_key takes no agent');
  const response = await call({ ...request, op: 'normalize_key' }, options, DEFAULT_TIMEOUT_S);
  return { key: fromBase64(response.normalizedKeyB64), response };
}

// Asks the helper which release it is and which protocol it speaks. A helper
// that predates the question speaks protocol 1 and names no version.
export async function version(options = {}) {
  if (options.agent !== undefined) throw badRequest('version takes no agent');
  try {
    const response = await call({ op: 'version' }, options, DEFAULT_TIMEOUT_S);
    return { version: response.version, protocol: response.protocol, response };
  } catch (err) {
    if (err instanceof KxSshError && err.response?.error === UNSUPPORTED_VERSION) {
      return { version: undefined, protocol: 1, response: err.response };
    }
    throw err;
  }
}

function badRequest(problem) {
  return new KxSshError('bad_request', `kx-ssh-client: bad request: ${problem}`);
}

// The time limit the helper will apply, as it brings timeoutS into range.
function timeoutOf(request) {
  const t = request?.timeoutS;
  return Number.isInteger(t) && t > 0 && t <= 86400 ? t : DEFAULT_TIMEOUT_S;
}

function fromBase64(text) {
  return Buffer.from(text ?? '', 'base64');
}

// Drops members whose value is undefined: JSON has no such value, and a host
// that spreads optional fields should not have to delete them.
function defined(request) {
  const out = {};
  for (const [name, value] of Object.entries(request)) if (value !== undefined) out[name] = value;
  return out;
}

// Connects to the agent socket named in options.agent, or takes the
// descriptor the host opened. Returns what spawn's stdio array takes at
// index 3: a connected net.Socket (the kit's, closed once the helper has its
// copy) or the host's descriptor number (left open: the host owns it).
async function agentEndpoint(agent, signal) {
  if (agent === undefined) return undefined;
  if (agent !== null && typeof agent === 'object' && Number.isInteger(agent.fd) && agent.fd >= 0) {
    return agent.fd;
  }
  if (agent === null || typeof agent !== 'object' || typeof agent.socketPath !== 'string' || agent.socketPath === '') {
    throw badRequest('options.agent must be { socketPath: string } or { fd: number }');
  }
  return await new Promise((resolve, reject) => {
    const socket = net.createConnection({ path: agent.socketPath });
    // The helper talks to the agent over its own copy of this socket. Paused
    // before it connects, the kit's copy never starts reading, so no reply
    // meant for the helper can land here; it is closed as soon as the helper
    // has started.
    socket.pause();
    const fail = (err) => {
      socket.destroy();
      signal?.removeEventListener('abort', onAbort);
      reject(err);
    };
    const onAbort = () => fail(new KxSshError('canceled', 'kx-ssh-client: canceled before the helper started'));
    signal?.addEventListener('abort', onAbort, { once: true });
    socket.once('error', (err) =>
      fail(new KxSshError('agent_unusable', `kx-ssh-client: connect to the agent at ${agent.socketPath}: ${err.message}`, null, { cause: err })),
    );
    socket.once('connect', () => {
      signal?.removeEventListener('abort', onAbort);
      socket.removeAllListeners('error');
      socket.on('error', () => {});
      resolve(socket);
    });
  });
}

// Starts the helper, writes `request`, closes its standard input and waits
// for its answer. Resolves with the parsed response when it reports no
// error; rejects with a KxSshError otherwise.
async function call(request, options, timeoutS) {
  const wire = defined(request);
  const problem = requestProblem(wire);
  if (problem) throw badRequest(problem);
  if (wire.agentFD !== undefined) {
    throw badRequest('agentFD is the kit\'s to set: pass the agent as options.agent');
  }
  const { signal } = options;
  if (signal?.aborted) throw new KxSshError('canceled', 'kx-ssh-client: canceled before the helper started');
  const binary = options.binary ?? 'kx-ssh';
  const killGraceMs = options.killGraceMs ?? DEFAULT_KILL_GRACE_MS;
  const watchdogMs = options.watchdogMs ?? (4 * timeoutS + 5) * 1000;
  if (typeof binary !== 'string' || binary === '') throw new TypeError('options.binary must be a path');
  for (const [name, ms] of [['watchdogMs', watchdogMs], ['killGraceMs', killGraceMs]]) {
    if (!Number.isFinite(ms) || ms <= 0) throw new TypeError(`options.${name} must be a positive number of milliseconds`);
  }

  if (options.agent !== undefined) wire.agentFD = AGENT_FD;
  const body = Buffer.from(JSON.stringify(wire));
  if (body.length > MAX_REQUEST_BYTES) {
    throw badRequest(`the request is ${body.length} bytes; the helper reads at most ${MAX_REQUEST_BYTES}`);
  }
  let endpoint;
  try {
    endpoint = await agentEndpoint(options.agent, signal);
  } catch (err) {
    body.fill(0);
    throw err;
  }

  const stdio = ['pipe', 'pipe', 'pipe'];
  if (endpoint !== undefined) stdio.push(endpoint);
  let child;
  try {
    child = spawn(binary, [], { stdio });
  } catch (err) {
    body.fill(0);
    throw new KxSshError('internal', `kx-ssh-client: cannot start ${binary}: ${err.message}`, null, { cause: err });
  } finally {
    if (endpoint instanceof net.Socket) endpoint.destroy();
  }

  return await new Promise((resolve, reject) => {
    const out = [];
    const err = [];
    let errBytes = 0;
    let stoppedBy = null; // 'watchdog' or 'abort', once the kit told the helper to stop
    let killTimer = null;
    let spawnError = null;

    // SIGTERM asks the helper to answer `canceled` (it stops its remote
    // command first); SIGKILL follows if it does not end within the grace.
    const stop = (why) => {
      if (stoppedBy !== null || child.exitCode !== null || child.signalCode !== null) return;
      stoppedBy = why;
      child.kill('SIGTERM');
      killTimer = setTimeout(() => child.kill('SIGKILL'), killGraceMs);
    };
    const watchdog = setTimeout(() => stop('watchdog'), watchdogMs);
    const onAbort = () => stop('abort');
    signal?.addEventListener('abort', onAbort, { once: true });
    // A signal that fired while the agent was being connected sends no
    // further event.
    if (signal?.aborted) onAbort();

    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => {
      if (errBytes < MAX_STDERR_BYTES) err.push(chunk);
      errBytes += chunk.length;
    });
    child.on('error', (e) => {
      spawnError = e;
    });
    // A helper that ends before it has read its input makes the write fail
    // (EPIPE); its response, or its absence, says what happened.
    child.stdin.on('error', () => {});
    // The request holds the key or the passphrase: the buffer is wiped once
    // the pipe has taken it.
    child.stdin.end(body, () => body.fill(0));

    child.on('close', (code, sig) => {
      clearTimeout(watchdog);
      clearTimeout(killTimer);
      signal?.removeEventListener('abort', onAbort);
      body.fill(0);
      if (spawnError) {
        reject(new KxSshError('internal', `kx-ssh-client: cannot start ${binary}: ${spawnError.message}`, null, { cause: spawnError }));
        return;
      }
      const response = parseResponse(Buffer.concat(out));
      if (response === null) {
        const how = sig ? `was ended by ${sig}` : `exited with status ${code}`;
        if (stoppedBy === 'watchdog') {
          reject(new KxSshError('timeout', `kx-ssh-client: the helper did not answer within the watchdog's ${watchdogMs} ms and ${how} without an answer`));
        } else if (stoppedBy === 'abort') {
          reject(new KxSshError('canceled', `kx-ssh-client: canceled; the helper ${how} without an answer`));
        } else {
          const said = Buffer.concat(err).toString('utf8').split('\n')[0];
          reject(new KxSshError('internal', `kx-ssh-client: the helper ${how} without an answer${said ? `: ${said}` : ''}`));
        }
        return;
      }
      if (response.error === undefined) {
        resolve(response);
        return;
      }
      // A helper that predates errorKind answers with the text alone.
      const kind = typeof response.errorKind === 'string' && response.errorKind !== '' ? response.errorKind : 'internal';
      if (stoppedBy === 'watchdog' && kind === 'canceled') {
        reject(new KxSshError('timeout', `kx-ssh-client: the helper did not answer within the watchdog's ${watchdogMs} ms and was stopped: ${response.error}`, response));
        return;
      }
      reject(new KxSshError(kind, response.error, response));
    });
  });
}

// The one response line as an object, or null when the helper wrote
// anything else.
function parseResponse(bytes) {
  if (bytes.length === 0 || bytes[bytes.length - 1] !== 0x0a || bytes.indexOf(0x0a) !== bytes.length - 1) return null;
  try {
    const value = JSON.parse(bytes.toString('utf8'));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}
