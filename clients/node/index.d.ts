// Types of kx-ssh-client: the request and response members of the helper's
// protocol, the error kinds, and the kit's functions and options.

/** Every errorKind the helper answers with today. */
export type KnownErrorKind =
  | 'bad_request'
  | 'key_missing'
  | 'key_invalid'
  | 'key_passphrase_required'
  | 'key_passphrase_wrong'
  | 'key_not_encrypted'
  | 'agent_unusable'
  | 'agent_key_count'
  | 'agent_key_not_found'
  | 'unreachable'
  | 'timeout'
  | 'canceled'
  | 'host_key_unknown'
  | 'host_key_mismatch'
  | 'auth_refused'
  | 'protocol'
  | 'connection_lost'
  | 'exec_refused'
  | 'recording_failed'
  | 'known_hosts_failed'
  | 'internal';

/** An open set: a later helper may answer a kind not listed; treat it as `internal`. */
export type ErrorKind = KnownErrorKind | (string & {});

export const ERROR_KINDS: readonly KnownErrorKind[];
/** The largest request body the helper reads, in bytes. */
export const MAX_REQUEST_BYTES: 1048576;
/** The member names a request may hold. */
export const REQUEST_MEMBERS: readonly (keyof Request)[];
/** The descriptor the agent socket gets in the helper. */
export const AGENT_FD: 3;

/** A request as the helper reads it. Every member is optional. */
export interface Request {
  /** The operation; empty means exec. */
  op?: '' | 'exec' | 'normalize_key' | 'version';
  /** normalize_key: the key's passphrase. */
  passphrase?: string;
  /** exec: host name or address (IPv6 without brackets). */
  host?: string;
  /** exec: login name; empty means root. */
  user?: string;
  /** exec: TCP port, 0..65535; 0 means 22. */
  port?: number;
  /** exec: empty means accept-new. */
  hostKeyPolicy?: '' | 'strict' | 'accept-new';
  /** exec: the command line, sent to the server as it is. */
  command?: string;
  /** exec: the time limit of each phase in seconds, 0..86400; 0 means 30. */
  timeoutS?: number;
  /** exec: the known-hosts file. Use an absolute path: a relative one resolves against the helper's working directory. */
  knownHostsPath?: string;
  /** exec: write an asciicast v2 recording to this file. */
  recordPath?: string;
  /** exec: return the recording (ExecResult.cast) instead of writing a file. */
  returnCast?: boolean;
  /** exec: an inherited agent socket. The kit sets it; pass the agent as ExecOptions.agent. */
  agentFD?: number;
  /** exec: the agent key to sign with ("SHA256:" and 43 characters), when the agent holds several. */
  agentKeyFp?: string;
  /** exec, normalize_key: base64 of the private key text. */
  privateKeyB64?: string;
}

/** The exec members the kit takes (it sets op and agentFD itself). */
export type ExecRequest = Omit<Request, 'op' | 'agentFD' | 'passphrase'> & { op?: '' | 'exec' };
/** The normalize_key members the kit takes. */
export type NormalizeKeyRequest = Pick<Request, 'privateKeyB64' | 'passphrase'> & { op?: 'normalize_key' };

/** The response line as the helper writes it. Members it does not name may follow. */
export interface Response {
  /** Base64 of the captured standard output. */
  stdout: string;
  /** Base64 of the captured standard error. */
  stderr: string;
  /** The command's exit status; 128 + the signal number when a signal ended it; -1 when the server reported neither. */
  exitCode: number;
  /** Bytes the command wrote on both streams, counted before truncation. */
  bytesOut: number;
  /** Output beyond the shared budget was dropped; absent when false. */
  truncated?: boolean;
  /** Duration of the run in whole milliseconds. */
  durationMs: number;
  /** The server's host key fingerprint ("SHA256:..."), or empty. */
  hostKeyFp: string;
  /** This run recorded the host key in the known-hosts file. */
  newHostKey: boolean;
  /** The recording file that was written. */
  recording?: string;
  /** Base64 of the recording, with returnCast. */
  castB64?: string;
  /** normalize_key: base64 of the checked or decrypted key. */
  normalizedKeyB64?: string;
  /** What failed, for people; absent on success. */
  error?: string;
  /** What failed, for programs; absent on success. */
  errorKind?: ErrorKind;
  /** Only with host_key_mismatch: the recorded key's fingerprint (the server's is hostKeyFp). */
  knownHostKeyFp?: string;
  /** Only in the answer to version: the helper's release. */
  version?: string;
  /** Only in the answer to version: the protocol the helper speaks. */
  protocol?: number;
  [member: string]: unknown;
}

export type AgentOption =
  /** The kit connects to this Unix socket and hands the connection over as descriptor 3. */
  | { socketPath: string }
  /** A connected agent socket the host opened; handed over as descriptor 3 and left open. */
  | { fd: number };

export interface CallOptions {
  /** The helper's path; use an absolute one. Default: "kx-ssh", looked up in PATH. */
  binary?: string;
  /** Stops the helper (SIGTERM, then SIGKILL after killGraceMs); the call rejects with kind "canceled". */
  signal?: AbortSignal;
  /** Bound on the whole call in ms; default 4 × timeoutS + 5 s (timeoutS 30 when the request gives none). Then SIGTERM, then SIGKILL; the call rejects with kind "timeout". */
  watchdogMs?: number;
  /** How long a helper told to stop may take to answer before SIGKILL, in ms. Default 2000. */
  killGraceMs?: number;
}

export interface ExecOptions extends CallOptions {
  /** Sign with an SSH agent instead of an inline key. */
  agent?: AgentOption;
}

export interface ExecResult {
  stdout: Buffer;
  stderr: Buffer;
  exitCode: number;
  bytesOut: number;
  truncated: boolean;
  durationMs: number;
  hostKeyFp: string;
  newHostKey: boolean;
  recording?: string;
  /** The recording, with returnCast. */
  cast?: Buffer;
  response: Response;
}

export interface NormalizeKeyResult {
  /** The unencrypted private key text (OpenSSH format when it was decrypted). */
  key: Buffer;
  response: Response;
}

export interface VersionResult {
  /** The helper's release; undefined for a helper of protocol 1. */
  version: string | undefined;
  /** 1 for a helper that predates the question. */
  protocol: number;
  response: Response;
}

/**
 * A failed call. `kind` is the response's errorKind when the helper answered
 * (`internal` for a helper that names none), or the kit's own: bad_request
 * (refused before the helper started), agent_unusable (the agent socket could
 * not be reached), timeout (the watchdog ran out; `response`, when there is
 * one, is the helper's `canceled` answer), canceled (the AbortSignal fired)
 * or internal (no answer). `response` is null when the helper gave none.
 */
export class KxSshError extends Error {
  constructor(kind: ErrorKind, message: string, response?: Response | null, options?: { cause?: unknown });
  name: 'KxSshError';
  kind: ErrorKind;
  response: Response | null;
}

/** Null when `request` has the request's shape, else the first thing wrong with it. */
export function requestProblem(request: unknown): string | null;

export function exec(request: ExecRequest, options?: ExecOptions): Promise<ExecResult>;
export function normalizeKey(request: NormalizeKeyRequest, options?: CallOptions): Promise<NormalizeKeyResult>;
export function version(options?: CallOptions): Promise<VersionResult>;
