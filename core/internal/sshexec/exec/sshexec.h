// The executor's records and construction: Executor (made by New, never
// changed afterwards), the host reference, the per-call options, the key
// resolution that turns a host reference into a signer, and Exec, which runs
// one command on one host. Its outcome, Result, lives in result.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sshexec/exec/connection.h"
#include "sshexec/exec/result.h"
#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/io.h"
#include "sshexec/trust/knownhosts.h"
#include "sshexec/base/secret.h"
#include "sshexec/keys/signer.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/keys/key_resolver.h"
#include "sshexec/output/recording.h"

namespace sshexec {

// No private key could be found for the host; recognised also when wrapped.
inline const Error ErrNoKey = Error::make("sshexec: no usable private key for host");

// Marks (see withMarker) Exec's refusal of its arguments before it does
// anything: a policy other than "accept-new" or "strict", a user or command
// holding a NUL byte.
inline const Error ErrInvalidArgument = Error::make("invalid argument");

// The target of one call; a plain value.
struct HostRef {
  std::string Name;     // label; the address when Addr is empty
  std::string Addr;     // host name or address, IPv6 without brackets
  std::string User;     // empty means "root"
  int64_t Port = 0;     // 0 means 22
  std::string HostKey;  // "accept-new" (also when empty) or "strict"
  std::string KeyName;  // key to ask the executor's resolver for
  std::string KeyPath;  // private key file, used when KeyName is empty
};

// Per-call options; a plain value.
struct Opts {
  Duration Timeout{0};                        // <= 0: the executor's time limit
  std::string RecordPath;                     // recording file; empty: none
  std::shared_ptr<ByteSink> RecordSink;       // takes the recording instead of a file
  std::shared_ptr<CastMemory> RecordMemory;   // keeps it in memory instead of either
  // Called with (host identity, fingerprint) after this call recorded a new
  // host key.
  std::function<void(const std::string&, const std::string&)> OnHostKeyAccept;
  // The signer to authenticate with; none: resolved from the HostRef. It
  // stays the caller's and is only used during the call.
  sshexec::Signer Signer;
};

// Runs commands on remote hosts. Read-only after New, so one executor may
// serve several calls at once; its store serialises its own file access.
class Executor {
 public:
  const std::shared_ptr<KeyResolver>& keys() const noexcept { return keys_; }
  const std::shared_ptr<KnownHosts>& known() const noexcept { return known_; }
  Duration timeout() const noexcept { return timeout_; }

  // The signer for `ref` when a call brings none: the key named by KeyName
  // (asked of the resolver), else the file at KeyPath, else ErrNoKey. The raw
  // key bytes are wiped on every way out; only the parsed key lives on in
  // the signer.
  ErrorOr<Signer> signer(const HostRef& ref) const;

  // Runs `cmd` (sent exactly as given) on the host `ref` names, under `ctx`.
  // Defaults: policy "accept-new", user "root", port 22, address Name when
  // Addr is empty. Refused before anything else is done: a policy other
  // than "accept-new" or "strict", a user or command holding a NUL byte.
  // Then the signer (opts.Signer, else resolved from `ref`), the recording
  // (opts.RecordMemory, else opts.RecordSink, else opts.RecordPath;
  // fail-closed) with the command echo, and the run. Without a Result:
  // failures up to and including the recording's set-up. With a partial Result (Duration, NewHostKey,
  // Recording, HostKeyFP once a key was presented, KnownHostKeyFP after a
  // host key mismatch): failures of the run
  // and of finalising the recording. A non-zero exit code is no failure.
  ExecResult Exec(const Context& ctx, const HostRef& ref, std::string_view cmd, const Opts& opts) const;

 private:
  friend Executor New(std::shared_ptr<KeyResolver> keys, std::string knownHostsPath, Duration timeout);
  Executor(std::shared_ptr<KeyResolver> keys, std::shared_ptr<KnownHosts> known, Duration timeout)
      : keys_(std::move(keys)), known_(std::move(known)), timeout_(timeout) {}

  std::shared_ptr<KeyResolver> keys_;  // may be none
  std::shared_ptr<KnownHosts> known_;
  Duration timeout_;                   // always > 0
};

// A new executor: `keys` as given (may be none), a store for the known-hosts
// path taken as it is, and `timeout`, or defaultTimeout when it is <= 0.
Executor New(std::shared_ptr<KeyResolver> keys, std::string knownHostsPath, Duration timeout);

// The label of a host in messages: Name, or Addr when Name is empty.
std::string refLabel(const HostRef& ref);

// The host identity: "address:port", the address in brackets when it holds
// a colon, the port always written.
std::string hostID(std::string_view address, std::int64_t port);

// A host key callback that first shows the key to `peek`, then returns what
// `inner` says about it.
HostKeyCallback wrapCapture(HostKeyCallback inner, std::function<void(const HostKey&)> peek);

}  // namespace sshexec
