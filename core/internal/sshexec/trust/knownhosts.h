// Host key trust: the known-hosts store (one append-only text file of
// "<identity> <algorithm> <base64 blob>" records, guarded by an in-process
// mutex and an flock(2) on "<path>.lock" shared by every helper process) and
// the per-connection host key verifier with its strict and accept-new
// policies. Every failure refuses the host key.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sshexec/base/context.h"
#include "sshexec/base/errors.h"
#include "sshexec/base/file_lock.h"
#include "sshexec/trust/hostkey.h"
#include "sshexec/base/timed_mutex.h"
#include "sshexec/base/timeouts.h"
#include "sshexec/base/unique_fd.h"

namespace sshexec {

// The longest known-hosts line read, its LF included.
inline constexpr std::size_t maxKnownHostsLineBytes = 65536;

// The reading of the known-hosts file met a line longer than
// maxKnownHostsLineBytes; recognisable through errorIs when wrapped.
inline const Error ErrKnownHostsLineTooLong = Error::make("line longer than 65536 bytes");

// The key text of a public key: its algorithm name, one space and the padded
// standard base64 of its wire encoding; no comment, no line end. Compared
// only as bytes, never parsed back.
std::string marshalKey(const HostKey& key);

// Markers (see withMarker) of the store's refusals and failures:
// ErrHostKeyMismatch on the mismatch error, ErrHostKeyUnknown on the strict
// policy's refusal of an unrecorded key, ErrKnownHostsFailed on every
// failure to check, lock, read or write the file.
inline const Error ErrHostKeyMismatch = Error::make("host key mismatch");
inline const Error ErrHostKeyUnknown = Error::make("host key unknown");
inline const Error ErrKnownHostsFailed = Error::make("known_hosts failed");

// The error for a host whose recorded key differs from `fingerprint`'s key.
Error hostKeyMismatch(std::string_view hostID, std::string_view fingerprint);

class hostKeyVerifier;
class LockedKnownHosts;

// What a verifier does with a host key that no record names: acceptNew
// takes it provisionally (commit then records it); strict refuses it. A key
// that differs from the recorded one is refused under both.
enum class HostKeyPolicy { acceptNew, strict };

// The store. It keeps only its path and its mutex: no cache and no
// descriptor between calls, so every lookup reads the file afresh.
//
// Thread-safety: shared by every verifier of an executor (hence always held
// by std::shared_ptr, see NewKnownHosts), possibly by Exec calls on several
// threads. withLock may be called from any thread. The records are read and
// written only through the LockedKnownHosts that withLock hands its
// callback, so no code can reach them without both locks. Other helper
// processes are kept out by the file lock.
class KnownHosts : public std::enable_shared_from_this<KnownHosts> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  explicit KnownHosts(Passkey, std::string path) : path_(std::move(path)) {}
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  // The path exactly as given.
  const std::string& path() const noexcept { return path_; }

  // A verifier for one connection attempt to `hostID` under `policy`,
  // sharing this store, with nothing pending, whose waits for the store's
  // locks also end when `ctx` ends. Validates nothing.
  std::shared_ptr<hostKeyVerifier> verifier(std::string hostID, HostKeyPolicy policy,
                                            const Context& ctx = Context::background());

  // Takes the exclusive cross-process lock on "<path>.lock" with lockFile
  // (created 0600 when missing, its directory 0700), waiting until
  // `deadline` at most (Deadline::max(): without a time limit) and until
  // `ctx` ends. A wait that reaches the deadline fails with ErrTimeout among
  // its causes, one that `ctx` ends with the context's error among them. A
  // free lock is taken whatever the deadline and the context. A path
  // holding a NUL byte is refused first. On failure nothing stays open.
  // Used by withLock.
  ErrorOr<FileLock> flock(Deadline deadline = Deadline::max(), const Context& ctx = Context::background());

  // Runs `fn` holding the mutex, then the file lock, with the locked store
  // as its argument, and returns its error, joined with "sshexec: unlock
  // known_hosts: %w" when the release fails. If either lock cannot be taken
  // by `deadline`, before `ctx` ends, or at all, `fn` does not run and the
  // result is "sshexec: lock known_hosts (fail-closed): %w" (ErrTimeout among
  // the causes for a wait that ran out, the context's error for one it
  // ended). Once `fn` runs, nothing breaks it off: an append is never cut
  // short by the context. Both locks are released, file lock first, on
  // every way out, also when `fn` throws (the exception then passes on).
  // Not re-entrant: `fn` must not call withLock of this store.
  Error withLock(const std::function<Error(LockedKnownHosts& store)>& fn, Deadline deadline = Deadline::max(),
                 const Context& ctx = Context::background());

 private:
  friend std::shared_ptr<KnownHosts> NewKnownHosts(std::string path);

  const std::string path_;
  TimedMutex mu_;  // bounded waits: a lock wait never outlives its deadline
};

// A new store for the known-hosts file at `path`; touches no file.
std::shared_ptr<KnownHosts> NewKnownHosts(std::string path);

// The store while withLock holds both its locks: the only way to read and
// append records. Only withLock makes one, and it is valid only while the
// callback it was handed to runs; it cannot be copied or moved out.
class LockedKnownHosts {
 public:
  LockedKnownHosts(const LockedKnownHosts&) = delete;
  LockedKnownHosts& operator=(const LockedKnownHosts&) = delete;

  // The trimmed key text of the first record whose identity equals
  // `hostID` byte for byte, or nullopt when no record names it. An absent
  // file or parent directory is an empty store.
  ErrorOr<std::optional<std::string>> lookup(std::string_view hostID);

  // Appends the record "<hostID> <keyLine>\n" in one write and flushes it to
  // stable storage; when the file was empty (just created), its directory is
  // flushed as well, so that the new entry survives a crash. If the file's
  // last line lacks its LF (a hand edit), the LF is written first, in the
  // same write. Creates the directory (0700) and the file (0600) when
  // missing; leaves the file at mode 0600. A record that would be longer
  // than maxKnownHostsLineBytes with its LF is refused, so that every record
  // written reads back. Requires that no record exists for `hostID`.
  Error add(std::string_view hostID, std::string_view keyLine);

 private:
  friend class KnownHosts;
  explicit LockedKnownHosts(const std::string& path) : path_(path) {}

  const std::string& path_;  // the store's, which outlives the section
};

// What a successful commit did: `added` is true only when this call
// appended the record; `fingerprint` is the pending key's (empty when
// nothing was pending).
struct CommitResult {
  bool added = false;
  std::string fingerprint;
};

// Judges the host keys one server presents during one connection attempt.
//
// The store's locks are waited for until the deadline each call is given
// and until the context given at creation ends.
//
// States: nothing pending (at creation), then key pending after the first
// provisional acceptance under acceptNew; the pending key never changes
// afterwards. Thread-safety: in this helper callback (after the first key
// exchange and from the session's hook after every re-key) and commit (after
// authentication) all run on the thread that runs Exec, one after another;
// the class is safe for callers on several threads as well. `mu_` guards
// only the pending fields and the recorded fingerprint, and is never held
// while the store's locks are taken.
class hostKeyVerifier {
 public:
  hostKeyVerifier(std::shared_ptr<KnownHosts> known, std::string hostID, HostKeyPolicy policy,
                  Context ctx = Context::background());
  hostKeyVerifier(const hostKeyVerifier&) = delete;
  hostKeyVerifier& operator=(const hostKeyVerifier&) = delete;

  // The SSH client's host key check. `hostname` and `remoteAddr` (what the
  // client dialled and the peer's address) are ignored: the verdict concerns
  // this verifier's own identity. Success accepts `key`; any error refuses it.
  // Under acceptNew an unrecorded key becomes pending; the file is never
  // written here. An identity that no record could hold as itself (empty;
  // holding a space, tab, CR, LF or NUL; white space at either end; a
  // leading "#") is refused before any file is touched. The store's lock
  // is waited for until `deadline` at most.
  Error callback(std::string_view hostname, std::string_view remoteAddr, const HostKey& key,
                 Deadline deadline = Deadline::max());

  // The algorithm name of the key recorded for this verifier's identity
  // (the first matching record, as the callback finds it), or an empty
  // text when none is recorded or the identity could not be recorded at
  // all. The SSH client asks the server for that key type first, so that a
  // server holding several host keys proves the recorded one. A read that
  // fails is "sshexec: read known_hosts: %w"; the store's lock is waited
  // for until `deadline` at most, as for callback.
  ErrorOr<std::string> recordedAlgorithm(Deadline deadline = Deadline::max());

  // Records the pending key, re-checking the store under its lock: a record
  // of the same key (another helper's, or an earlier commit's) is success
  // without a write; a record of another key is the mismatch error naming
  // the pending key's fingerprint. Without a pending key: {false, ""} and
  // no file is touched. The store's lock is waited for until `deadline` at
  // most; past it nothing is written. A failed commit leaves the key
  // pending, so a later commit may still record it.
  ErrorOr<CommitResult> commit(Deadline deadline = Deadline::max());

  // The fingerprint of the recorded key that the latest mismatch refused
  // (in callback or commit), beside the presented one the error names; an
  // empty text when there was none, or when the record does not read as a
  // key. Read from the record under the store's lock that found the
  // mismatch, never from the file again.
  std::string recordedFingerprint() const;

 private:
  // Runs `decide` inside the store's withLock with the locked store and the
  // key text of the first record for this verifier's identity, or nullptr
  // when there is none, and returns what withLock returns. A read that
  // fails is "sshexec: read known_hosts: %w" and `decide` does not run.
  Error withRecord(Deadline deadline,
                   const std::function<Error(LockedKnownHosts& store, const std::string* recorded)>& decide);

  const std::shared_ptr<KnownHosts> known_;
  const std::string hostID_;
  const HostKeyPolicy policy_;
  const Context ctx_;  // ends the waits for the store's locks

  // Records that a mismatch met `recordedLine`'s key; takes mu_.
  void noteMismatch(const std::string& recordedLine);

  mutable std::mutex mu_;
  std::string pendingLine_;  // guarded by mu_; empty while nothing is pending
  std::string pendingFP_;    // guarded by mu_
  std::string recordedFP_;   // guarded by mu_; see recordedFingerprint
};

}  // namespace sshexec
