// The known-hosts store and the host key verifier.
//
// Why no update can be lost: every read-check-append runs inside one
// withLock section, which holds the store's mutex and an exclusive flock(2)
// on "<path>.lock" for its whole length. Any two helpers (or two verifiers in
// one process) that meet the same unrecorded host are thereby serialised:
// the second one's lookup runs after the first one's append has been written
// and flushed, finds that record and appends nothing. The file itself only
// ever grows, by whole records written with O_APPEND in a single write, so a
// record once written is never overwritten by another writer's stale view.
#include "sshexec/trust/knownhosts.h"
#include "sshexec/trust/knownhosts_testing.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "sshexec/base/file_lock.h"
#include "sshexec/base/full_sync.h"
#include "sshexec/base/securefile.h"
#include "sshexec/base/text.h"
#include "sshexec/codec/base64.h"

namespace sshexec {

namespace testhooks {
SyncFn syncFd = &syncToStableStorage;
}  // namespace testhooks

namespace {

// The first read's buffer; it doubles up to maxKnownHostsLineBytes only
// while a line is longer than what it holds.
constexpr std::size_t initialReadBytes = 4096;

// Characters that would split a record or be cut by a C API.
constexpr std::string_view lineBreaking("\r\n\0", 3);
constexpr std::string_view identityBreaking(" \t\r\n\0", 5);

// Whether `hostID` can be a record's first field and be read back as
// itself: not empty; no space, tab, CR or LF (they would split the record or
// its line) and no NUL (a C API would cut it); and, because the reader trims
// every line of Unicode white space and skips lines that begin with "#",
// neither white space at either end nor a leading "#". An identity failing
// the last two would be written as a record that never matches it (so
// accept-new would never pin the key) or that matches another identity.
bool isRecordableIdentity(std::string_view hostID) {
  return !hostID.empty() && hostID.find_first_of(identityBreaking) == std::string_view::npos &&
         trimSpace(hostID).size() == hostID.size() && hostID.front() != '#';
}

Error invalidPath(std::string_view path) {
  return errorf("sshexec: invalid file path %q", path);
}

// The key text of `line` when it is a record for `hostID`: trimmed, not a
// comment, split at its first space (a tab does not split), identity equal
// byte for byte.
std::optional<std::string_view> matchRecord(std::string_view line, std::string_view hostID) {
  line = trimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (line.substr(0, space) != hostID) return std::nullopt;
  return trimSpace(line.substr(space + 1));
}

// Reads `file` from its start until the first record for `hostID` and
// returns its key text, or nullopt when there is none. Nothing after that
// record's line is looked at, so a later over-long line or a later record
// for the same identity cannot change the answer.
ErrorOr<std::optional<std::string>> scanRecords(const File& file, std::string_view hostID) {
  std::vector<char> buf(initialReadBytes);
  std::size_t len = 0;      // bytes held in buf
  std::size_t start = 0;    // where the current line begins
  std::size_t scanned = 0;  // bytes after `start` already known to hold no LF
  bool eof = false;
  for (;;) {
    const char* base = buf.data();
    const void* lf = std::memchr(base + start + scanned, '\n', len - start - scanned);
    if (lf != nullptr) {
      // Found within a buffer of at most maxKnownHostsLineBytes, so the
      // line with its LF is within the limit.
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
      std::string_view line(base + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto key = matchRecord(line, hostID)) return std::optional<std::string>(*key);
      start = end + 1;
      scanned = 0;
      continue;
    }
    scanned = len - start;
    // No LF in a full limit's worth of bytes: too long whatever follows,
    // since even a last line without LF must leave room for one. This is
    // the only place the limit is enforced: the buffer never grows past it.
    if (scanned >= maxKnownHostsLineBytes) {
      return errorf("read %s: %w", file.name(), ErrKnownHostsLineTooLong);
    }
    if (eof) {
      if (scanned > 0) {
        if (auto key = matchRecord(std::string_view(base + start, scanned), hostID)) {
          return std::optional<std::string>(*key);
        }
      }
      return std::optional<std::string>();
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, len - start);
      len -= start;
      start = 0;
    }
    // len < maxKnownHostsLineBytes here, so growing always makes room.
    if (len == buf.size()) buf.resize(std::min(buf.size() * 2, maxKnownHostsLineBytes));
    const ssize_t n = ::read(file.fd(), buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errorf("read %s: %w", file.name(), Error::fromErrno(errno));
    }
    if (n == 0) {
      eof = true;
    } else {
      len += static_cast<std::size_t>(n);
    }
  }
}

// Closes `file` after a failed step and returns (step error, close error).
Error failAndClose(Error stepErr, File& file) {
  Error closeErr = file.close();
  return joinErrors({stepErr, closeErr});
}

// The file's size, taken through the descriptor that will append, under the
// store's lock.
ErrorOr<off_t> sizeOf(const File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return errorf("stat %s: %w", file.name(), Error::fromErrno(errno));
  }
  return st.st_size;
}

// True when the file (of `size` bytes) is not empty and its last byte is not
// an LF. Reads through the same descriptor that will append, under the
// store's lock, so the byte looked at is the one the record will follow.
ErrorOr<bool> lacksFinalNewline(const File& file, off_t size) {
  if (size <= 0) return false;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd(), &last, 1, size - 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorf("read %s: %w", file.name(), Error::fromErrno(errno));
    // n == 0: someone outside the lock shortened the file; the append lands
    // at the new end, whose last byte we cannot know without another race.
    return n == 1 && last != '\n';
  }
}

// Flushes the file to stable storage (syncToStableStorage, through the
// test seam).
Error syncFile(const File& file) {
  if (testhooks::syncFd(file.fd()) != 0) {
    return errorf("sync %s: %w", file.name(), Error::fromErrno(errno));
  }
  return Error();
}

// Flushes the directory `dir`, so that the entries made in it (a file just
// created) survive a crash. Opened like the file opener opens a parent: no
// link as its last element.
Error syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %w", dir, Error::fromErrno(errno));
  File directory(UniqueFd(fd), dir);
  Error syncErr = syncFile(directory);
  Error closeErr = directory.close();
  return joinErrors({syncErr, closeErr});
}

}  // namespace

std::string marshalKey(const HostKey& key) {
  return key.algorithm() + " " + base64Encode(key.blob());
}

Error hostKeyMismatch(std::string_view hostID, std::string_view fingerprint) {
  return withMarker(errorf("sshexec: host key mismatch for %s (%s); refusing possible MITM or re-provision",
                           hostID, fingerprint),
                    ErrHostKeyMismatch);
}

std::shared_ptr<KnownHosts> NewKnownHosts(std::string path) {
  return std::make_shared<KnownHosts>(KnownHosts::Passkey{}, std::move(path));
}

std::shared_ptr<hostKeyVerifier> KnownHosts::verifier(std::string hostID, HostKeyPolicy policy,
                                                      const Context& ctx) {
  return std::make_shared<hostKeyVerifier>(shared_from_this(), std::move(hostID), policy, ctx);
}

ErrorOr<std::optional<std::string>> LockedKnownHosts::lookup(std::string_view hostID) {
  auto opened = openSingleLinkRegular(path_, O_RDONLY, 0);
  if (!opened) {
    // A store that was never written to (no file, or not even its
    // directory) simply knows no host. Every other refusal stands.
    if (errorIsErrno(opened.error(), ENOENT)) return std::optional<std::string>();
    return opened.error();
  }
  File& file = *opened;
  auto scanned = scanRecords(file, hostID);
  Error closeErr = file.close();
  // A read that fails keeps its own error; a failed close fails even a read
  // that succeeded.
  if (scanned && closeErr) return closeErr;
  return scanned;
}

Error LockedKnownHosts::add(std::string_view hostID, std::string_view keyLine) {
  // The record must stay one line with the identity as its first field,
  // whatever a caller hands in.
  if (!isRecordableIdentity(hostID) || keyLine.empty() ||
      keyLine.find_first_of(lineBreaking) != std::string_view::npos) {
    return errorf("sshexec: invalid known_hosts record for %q", hostID);
  }
  // A record too long to be read back would end every later reading of the
  // file at it, refusing every host recorded after it and every new one. A
  // server chooses its key's size (an RSA exponent can be made as long as a
  // packet allows), so the bound is checked here, not assumed.
  if (hostID.size() + keyLine.size() + 2 > maxKnownHostsLineBytes) {
    return errorf("sshexec: known_hosts record for %q is longer than %d bytes", hostID, maxKnownHostsLineBytes);
  }
  if (hasNul(path_)) return invalidPath(path_);

  // Read and write access: the last byte is checked through the descriptor
  // that appends (see lacksFinalNewline).
  auto opened = openPrivateFile(path_, O_RDWR | O_APPEND);
  if (!opened) return opened.error();
  File& file = *opened;

  auto size = sizeOf(file);
  if (!size) return failAndClose(size.error(), file);
  auto needsNewline = lacksFinalNewline(file, *size);
  if (!needsNewline) return failAndClose(needsNewline.error(), file);

  std::string record;
  record.reserve(hostID.size() + keyLine.size() + 3);
  // A hand-edited last line without its LF keeps its bytes and gets its end
  // here, in the same write, so the record cannot be glued onto it.
  if (*needsNewline) record += '\n';
  record.append(hostID).append(" ").append(keyLine).append("\n");
  if (Error err = file.writeAll(record)) return failAndClose(err, file);
  if (Error err = syncFile(file)) return failAndClose(err, file);
  // An empty file was just created, by this call or by an earlier one that
  // failed before writing. Its directory entry is durable only once the
  // directory is flushed too; losing it after a crash would lose the record,
  // and accept-new would then take whatever key the host shows next.
  if (*size == 0) {
    if (Error err = syncDirectory(dirName(path_))) return failAndClose(err, file);
  }
  return file.close();
}

ErrorOr<FileLock> KnownHosts::flock(Deadline deadline, const Context& ctx) {
  if (hasNul(path_)) return invalidPath(path_);
  return lockFile(path_ + ".lock", deadline, ctx);
}

namespace {

// How often a wait for the in-process lock looks at a context that can end:
// the mutex has no descriptor to poll.
constexpr auto mutexWaitSlice = std::chrono::milliseconds(20);

// Takes `held`'s mutex, waiting until `deadline` at most and until `ctx`
// ends. A free mutex is taken whatever the deadline and the context.
Error lockWithin(std::unique_lock<TimedMutex>& held, Deadline deadline, const Context& ctx) {
  if (ctx.fd() < 0) {
    if (deadline == Deadline::max()) {
      held.lock();
      return Error();
    }
    if (held.try_lock_until(deadline)) return Error();
  } else {
    for (;;) {
      if (held.try_lock_until(std::min(deadline, deadlineAfter(MonoClock::now(), mutexWaitSlice)))) return Error();
      if (ctx.done()) return errorf("waiting for another caller in this process: %w", ctx.err());
      if (MonoClock::now() >= deadline) break;
    }
  }
  return Error::withCauses("another caller in this process kept the lock past the time limit", {ErrTimeout});
}

}  // namespace

Error KnownHosts::withLock(const std::function<Error(LockedKnownHosts& store)>& fn, Deadline deadline,
                           const Context& ctx) {
  // Declaration order is release order in reverse: `held` (the mutex) is
  // released after `unlock` (the file lock), also during unwinding.
  std::unique_lock<TimedMutex> held(mu_, std::defer_lock);
  if (Error err = lockWithin(held, deadline, ctx)) {
    return withMarker(errorf("sshexec: lock known_hosts (fail-closed): %w", err), ErrKnownHostsFailed);
  }
  auto unlock = flock(deadline, ctx);
  if (!unlock) {
    return withMarker(errorf("sshexec: lock known_hosts (fail-closed): %w", unlock.error()), ErrKnownHostsFailed);
  }

  LockedKnownHosts locked(path_);
  Error retErr = fn(locked);
  // What fn did stands even if the release fails; the failure is added.
  if (Error unlockErr = unlock->release()) {
    Error released = withMarker(errorf("sshexec: unlock known_hosts: %w", unlockErr), ErrKnownHostsFailed);
    retErr = joinErrors({retErr, released});
  }
  return retErr;
}

hostKeyVerifier::hostKeyVerifier(std::shared_ptr<KnownHosts> known, std::string hostID,
                                 HostKeyPolicy policy, Context ctx)
    : known_(std::move(known)), hostID_(std::move(hostID)), policy_(policy), ctx_(std::move(ctx)) {}

Error hostKeyVerifier::callback(std::string_view /*hostname*/, std::string_view /*remoteAddr*/,
                                const HostKey& key, Deadline deadline) {
  // Checked before any file is touched: such an identity could never be a
  // record's first field that reads back as itself.
  if (!isRecordableIdentity(hostID_)) {
    return withMarker(errorf("sshexec: invalid known_hosts identity %q", hostID_), ErrKnownHostsFailed);
  }
  // A moved-from HostKey is empty; it is no key at all.
  if (key.blob().empty()) return errorf("sshexec: no host key presented for %s", hostID_);

  // Computed before the lock, so the locked section is only the file work.
  const std::string line = marshalKey(key);
  const std::string& fingerprint = key.fingerprint();

  bool unknown = false;
  std::string mismatched;  // the recorded key text that differs, if one does
  Error err = withRecord(deadline, [&](LockedKnownHosts&, const std::string* recorded) -> Error {
    if (recorded) {
      if (*recorded == line) return Error();
      mismatched = *recorded;
      return hostKeyMismatch(hostID_, fingerprint);
    }
    if (policy_ == HostKeyPolicy::strict) {
      return withMarker(errorf("sshexec: unknown host key for %s and hostkey policy is strict", hostID_),
                        ErrHostKeyUnknown);
    }
    unknown = true;
    return Error();
  });
  if (!mismatched.empty()) noteMismatch(mismatched);
  if (err) return err;
  if (!unknown) return Error();

  // The store's locks are released by now: mu_ is never held with them.
  const std::lock_guard<std::mutex> held(mu_);
  if (!pendingLine_.empty() && pendingLine_ != line) {
    return errorf("sshexec: peer presented multiple host keys for %s", hostID_);
  }
  pendingLine_ = line;
  pendingFP_ = fingerprint;
  return Error();
}

Error hostKeyVerifier::withRecord(
    Deadline deadline, const std::function<Error(LockedKnownHosts& store, const std::string* recorded)>& decide) {
  return known_->withLock([&](LockedKnownHosts& store) -> Error {
    auto found = store.lookup(hostID_);
    if (!found) return withMarker(errorf("sshexec: read known_hosts: %w", found.error()), ErrKnownHostsFailed);
    const std::optional<std::string>& recorded = *found;
    return decide(store, recorded ? &*recorded : nullptr);
  }, deadline, ctx_);
}

ErrorOr<std::string> hostKeyVerifier::recordedAlgorithm(Deadline deadline) {
  if (!isRecordableIdentity(hostID_)) return std::string();
  std::string algorithm;
  Error err = withRecord(deadline, [&](LockedKnownHosts&, const std::string* recorded) -> Error {
    if (recorded) algorithm = recorded->substr(0, recorded->find_first_of(" \t"));
    return Error();
  });
  if (err) return err;
  return algorithm;
}

ErrorOr<CommitResult> hostKeyVerifier::commit(Deadline deadline) {
  std::string line;
  std::string fingerprint;
  {
    const std::lock_guard<std::mutex> held(mu_);
    line = pendingLine_;
    fingerprint = pendingFP_;
  }
  if (line.empty()) return CommitResult{};

  // The check made during the handshake may be stale: another helper can
  // have recorded this identity since. Look again under the same lock that
  // covers the append.
  bool added = false;
  std::string mismatched;  // the recorded key text that differs, if one does
  Error err = withRecord(deadline, [&](LockedKnownHosts& store, const std::string* recorded) -> Error {
    if (recorded) {
      if (*recorded == line) return Error();
      mismatched = *recorded;
      return hostKeyMismatch(hostID_, fingerprint);
    }
    if (Error addErr = store.add(hostID_, line)) {
      return withMarker(errorf("sshexec: record known_hosts (fail-closed): %w", addErr), ErrKnownHostsFailed);
    }
    added = true;
    return Error();
  });
  if (!mismatched.empty()) noteMismatch(mismatched);
  if (err) return err;
  return CommitResult{added, std::move(fingerprint)};
}

void hostKeyVerifier::noteMismatch(const std::string& recordedLine) {
  // Parsed outside the store's locks; a record that does not read as a key
  // has no fingerprint to show.
  auto recorded = HostKey::parse(recordedLine);
  std::string fingerprint = recorded ? recorded->fingerprint() : std::string();
  const std::lock_guard<std::mutex> held(mu_);
  recordedFP_ = std::move(fingerprint);
}

std::string hostKeyVerifier::recordedFingerprint() const {
  const std::lock_guard<std::mutex> held(mu_);
  return recordedFP_;
}

}  // namespace sshexec
