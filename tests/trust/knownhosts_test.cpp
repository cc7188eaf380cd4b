// The known-hosts store and the host key verifier: record format, reading
// rules, modes, link refusals, lock and unlock failures, the policy outcomes
// and exclusion among real processes sharing one file.
#include "sshexec/trust/knownhosts.h"
#include "sshexec/trust/knownhosts_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/base/file_lock_testing.h"
#include "sshexec/base/securefile_testing.h"
#include "sshexec/codec/wire.h"
#include "support/child_processes.h"
#include "support/lock_probe.h"
#include "support/scoped_hook.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using kxtest::InDir;
using kxtest::FlockHook;
using kxtest::lockStateSeenByAnotherProcess;
using kxtest::ScratchDir;
using kxtest::readFile;
using kxtest::writeFile;

const char* policyName(HostKeyPolicy policy) {
  return policy == HostKeyPolicy::strict ? "strict" : "accept-new";
}

HostKey loadKey(const std::string& name) {
  auto key = HostKey::parse(readFile(std::string(KX_TEST_DATA_DIR) + "/hostkeys/" + name + ".pub"));
  if (!key) throw std::runtime_error(name + ": " + key.error().message());
  return *key;
}

const HostKey& keyA() {
  static const HostKey key = loadKey("ed25519-a");
  return key;
}
const HostKey& keyB() {
  static const HostKey key = loadKey("ed25519-b");
  return key;
}
const HostKey& keyEcdsa() {
  static const HostKey key = loadKey("ecdsa-p256");
  return key;
}

std::string record(const std::string& hostID, const HostKey& key) {
  return hostID + " " + marshalKey(key) + "\n";
}

// Permission bits of `path`, or -1 when it does not exist.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool exists(const std::string& path) { return modeOf(path) != -1; }

using Lookup = ErrorOr<std::optional<std::string>>;

// lookup as the verifier runs it: inside the store's lock, whose failure is
// the result's error.
Lookup lookupLocked(KnownHosts& known, std::string_view hostID) {
  std::optional<Lookup> out;
  Error err = known.withLock([&](LockedKnownHosts& locked) {
    out.emplace(locked.lookup(hostID));
    return Error();
  });
  if (err) return err;
  return std::move(*out);
}

// A commit's outcome as one line: "added <fingerprint> | " or "kept
// <fingerprint> | " (<fingerprint> empty when nothing was pending), or
// "failed | <error>".
std::string commitOutcome(const ErrorOr<CommitResult>& committed) {
  if (!committed) return "failed | " + committed.error().message();
  return std::string(committed->added ? "added " : "kept ") + committed->fingerprint + " | ";
}

// The store's add, inside its lock.
Error addLocked(KnownHosts& known, std::string_view hostID, std::string_view keyLine) {
  return known.withLock([&](LockedKnownHosts& locked) { return locked.add(hostID, keyLine); });
}

int failLocking(int fd, int op) {
  if (op == LOCK_EX) {
    errno = EIO;
    return -1;
  }
  return ::flock(fd, op);
}

int failUnlocking(int fd, int op) {
  if (op == LOCK_UN) {
    errno = EIO;
    return -1;
  }
  return ::flock(fd, op);
}

// Makes every append-mode open fail as on a full disk.
int fullDiskForAppends(int dirFd, const char* name, int flags, mode_t mode) {
  if (flags & O_APPEND) {
    errno = ENOSPC;
    return -1;
  }
  return ::openat(dirFd, name, flags, mode);
}
struct FullDiskForAppends : kxtest::ScopedHook<testhooks::OpenAtFn> {
  FullDiskForAppends() : ScopedHook(testhooks::openAt, fullDiskForAppends) {}
};

// Replaces the store's flush to stable storage for one test.
struct SyncHook : kxtest::ScopedHook<testhooks::SyncFn> {
  explicit SyncHook(testhooks::SyncFn fn) : ScopedHook(testhooks::syncFd, fn) {}
};

// What the store flushed, in order, by device and inode.
std::vector<std::pair<dev_t, ino_t>> flushed;

int recordingSync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) flushed.emplace_back(st.st_dev, st.st_ino);
  return ::fsync(fd);
}

// Fails the flush of one kind of object (S_IFREG or S_IFDIR) as a dying disk
// would; flushes everything else.
template <mode_t kind>
int failSyncOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// `flushed` named: each entry is "file" when it is `file`, "directory" when
// it is `directory`, "other" otherwise.
std::vector<std::string> flushedNames(const std::string& file, const std::string& directory) {
  auto id = [](const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::pair<dev_t, ino_t>{0, 0};
    return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
  };
  std::vector<std::string> names;
  for (const auto& f : flushed) {
    names.push_back(f == id(file) ? "file" : f == id(directory) ? "directory" : "other");
  }
  return names;
}

class KnownHostsTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // In a directory that does not exist yet, as on a first run.
  const std::string path = dir / "ssh/known_hosts";
  const std::string lockPath = path + ".lock";
  const std::string host = "host.example:22";

  void makeParent() { ASSERT_EQ(::mkdir((dir / "ssh").c_str(), 0700), 0); }
};

// ---------------------------------------------------------------- the store

TEST_F(KnownHostsTest, LockedLookupWithoutAnyFileFindsNothingAndMakesOnlyTheLock) {
  auto known = NewKnownHosts(path);
  auto found = lookupLocked(*known, host);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(modeOf(dir / "ssh"), 0700);
  EXPECT_EQ(modeOf(lockPath), 0600);
  EXPECT_EQ(readFile(lockPath), "");
  EXPECT_FALSE(exists(path));
}

TEST_F(KnownHostsTest, LookupTakesAnAbsentParentDirectoryForAnEmptyStore) {
  auto known = NewKnownHosts(dir / "missing/deeper/known_hosts");
  // The lock makes the directories; moved away while the lock is held, they
  // are absent for the lookup, as after a hand edit.
  std::optional<Lookup> found;
  Error err = known->withLock([&](LockedKnownHosts& locked) {
    if (::rename((dir / "missing").c_str(), (dir / "moved").c_str()) != 0) return Error::fromErrno(errno);
    found.emplace(locked.lookup(host));
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(*found) << found->error().message();
  EXPECT_EQ(**found, std::nullopt);
  EXPECT_FALSE(exists(dir / "missing"));
}

TEST_F(KnownHostsTest, FirstAddCreatesPrivateDirectoryAndFileWithOneRecord) {
  auto known = NewKnownHosts(path);
  Error err = addLocked(*known, host, marshalKey(keyA()));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(modeOf(dir / "ssh"), 0700);
  EXPECT_EQ(modeOf(path), 0600);
  const std::string text = readFile(path);
  EXPECT_EQ(text, host + " " + marshalKey(keyA()) + "\n");
  // Exactly the authorized_keys fields of the key's .pub file.
  const std::string pub = readFile(std::string(KX_TEST_DATA_DIR) + "/hostkeys/ed25519-a.pub");
  EXPECT_EQ(text, host + " " + pub.substr(0, pub.rfind(' ')) + "\n");

  auto found = lookupLocked(*known, host);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, marshalKey(keyA()));
}

TEST_F(KnownHostsTest, AddAndLockLeaveExactlyOwnerReadWrite) {
  makeParent();
  for (unsigned before : {0644u, 0400u, 0666u}) {
    SCOPED_TRACE(before);
    writeFile(path, "", before);
    writeFile(lockPath, "", before);
    auto known = NewKnownHosts(path);
    // A lock that only serves a lookup tightens the lock file ...
    auto found = lookupLocked(*known, host);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(modeOf(lockPath), 0600);
    EXPECT_EQ(modeOf(path), static_cast<int>(before));
    // ... and an append tightens the known-hosts file.
    Error addErr = addLocked(*known, host, marshalKey(keyA()));
    ASSERT_FALSE(addErr) << addErr.message();
    EXPECT_EQ(modeOf(path), 0600);
  }
}

TEST_F(KnownHostsTest, LookupReadsLinesByTheRules) {
  makeParent();
  const std::string id = "h.example:22";
  struct Case {
    std::string content;  // the known-hosts file
    bool found;           // whether a record for `id` is found
    std::string line;     // the key text returned
  };
  const Case cases[] = {
      {"h.example:22 ssh-ed25519 AAAA\n", true, "ssh-ed25519 AAAA"},
      {"  \t h.example:22 ssh-ed25519 AAAA \t \r\n", true, "ssh-ed25519 AAAA"},
      {"\n   \n# h.example:22 ssh-ed25519 OLD\n  #h.example:22 ssh-ed25519 OLD\nh.example:22 ssh-ed25519 AAAA\n",
       true, "ssh-ed25519 AAAA"},
      {"h.example:22   ssh-ed25519 AAAA\n", true, "ssh-ed25519 AAAA"},
      {"h.example:22\tssh-ed25519 AAAA\n", false, ""},
      {"H.Example:22 ssh-ed25519 AAAA\n", false, ""},
      {"h.example:22 ssh-ed25519 AAAA host comment\n", true, "ssh-ed25519 AAAA host comment"},
      {"h.example:22 ssh-ed25519 FIRST\nh.example:22 ssh-ed25519 SECOND\n", true, "ssh-ed25519 FIRST"},
      {"h.example:22\nh.example:22 ssh-ed25519 AAAA\n", true, "ssh-ed25519 AAAA"},
      {"h.example:2 a b\nh.example:222 a b\nxh.example:22 a b\n", false, ""},
      {"h.example:22,other ssh-ed25519 AAAA\n@revoked h.example:22 ssh-ed25519 AAAA\n|1|c2FsdA==|aGFzaA== ssh-ed25519 AAAA\n",
       false, ""},
      {"other:22 ssh-ed25519 BBBB\nh.example:22 ssh-ed25519 AAAA", true, "ssh-ed25519 AAAA"},
      // U+00A0 and U+3000 are white space too.
      {"\xc2\xa0h.example:22 \xe3\x80\x80ssh-ed25519 AAAA\xe3\x80\x80\n", true, "ssh-ed25519 AAAA"},
      {"", false, ""},
  };
  auto known = NewKnownHosts(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path, c.content);
    auto found = lookupLocked(*known, id);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->has_value(), c.found);
    EXPECT_EQ(found->value_or(""), c.line);
  }
}

TEST_F(KnownHostsTest, LinesLongerThanTheLimitStopTheReadingOnlyBeforeTheMatch) {
  makeParent();
  const std::string rec = "h.example:22 ssh-ed25519 AAAA\n";
  const std::string fits(65535, 'x');     // with its LF: 65,536 bytes
  const std::string tooLong(65536, 'x');  // with its LF: 65,537 bytes
  struct Case {
    std::string content;
    bool tooLong;  // lookup fails with the line-too-long error
    bool found;
  };
  const Case cases[] = {
      {fits + "\n" + rec, false, true},
      {std::string(65534, 'x') + "\r\n" + rec, false, true},
      {tooLong + "\n" + rec, true, false},
      {rec + tooLong + "\n", false, true},
      {rec + tooLong, false, true},
      {fits, false, false},     // a last line without LF may hold 65,535 bytes
      {tooLong, true, false},   // but not 65,536
  };
  auto known = NewKnownHosts(path);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    writeFile(path, c.content);
    auto found = lookupLocked(*known, "h.example:22");
    if (c.tooLong) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), "read " + path + ": line longer than 65536 bytes");
      EXPECT_TRUE(errorIs(found.error(), ErrKnownHostsLineTooLong));
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->has_value(), c.found);
    }
  }

  // The verifier refuses the host rather than calling it unknown.
  writeFile(path, tooLong + "\n" + rec);
  Error err = known->verifier("h.example:22", HostKeyPolicy::acceptNew)->callback("h", "a", keyA());
  EXPECT_EQ(err.message(), "sshexec: read known_hosts: read " + path + ": line longer than 65536 bytes");
  EXPECT_TRUE(errorIs(err, ErrKnownHostsLineTooLong));
}

TEST_F(KnownHostsTest, AddEndsAnUnterminatedLastLineBeforeItsRecord) {
  makeParent();
  const std::string rec = record(host, keyA());
  struct Case {
    std::string before;  // the file before the append
    std::string after;   // the file after it
  };
  const Case cases[] = {
      {"", rec},
      {"old:22 ssh-ed25519 OLD\n", "old:22 ssh-ed25519 OLD\n" + rec},
      {"old:22 ssh-ed25519 OLD", "old:22 ssh-ed25519 OLD\n" + rec},
      {"old:22 ssh-ed25519 OLD\r", "old:22 ssh-ed25519 OLD\r\n" + rec},
  };
  auto known = NewKnownHosts(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    writeFile(path, c.before);
    Error err = addLocked(*known, host, marshalKey(keyA()));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readFile(path), c.after);
    // Both records stay readable on lines of their own.
    auto found = lookupLocked(*known, host);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, marshalKey(keyA()));
    if (!c.before.empty()) {
      auto old = lookupLocked(*known, "old:22");
      ASSERT_TRUE(old) << old.error().message();
      EXPECT_EQ(*old, "ssh-ed25519 OLD");
    }
  }
}

TEST_F(KnownHostsTest, AddFlushesTheDirectoryOfAFileItFindsEmpty) {
  SyncHook hook(recordingSync);
  auto known = NewKnownHosts(path);
  auto addRecord = [&](const std::string& hostID) {
    flushed.clear();
    Error err = addLocked(*known, hostID, marshalKey(keyA()));
    EXPECT_FALSE(err) << err.message();
    return flushedNames(path, dir / "ssh");
  };
  using Names = std::vector<std::string>;
  // A new file's entry must reach the disk with its record ...
  EXPECT_EQ(addRecord(host), (Names{"file", "directory"}));
  // ... an existing entry needs no second flush ...
  EXPECT_EQ(addRecord("second.example:22"), (Names{"file"}));
  // ... and an empty file (made by an append that failed before writing,
  // or by hand) may never have been flushed into its directory.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeFile(path, "");
  EXPECT_EQ(addRecord(host), (Names{"file", "directory"}));
  EXPECT_EQ(readFile(path), record(host, keyA()));
}

TEST_F(KnownHostsTest, FailedFlushFailsTheCommitYetTheWrittenRecordStays) {
  struct Case {
    const char* what;           // what fails to reach stable storage
    testhooks::SyncFn sync;     // the failing flush
    std::string failure;        // the store's error inside the commit's message
  };
  const Case cases[] = {
      {"file", failSyncOf<S_IFREG>, "sync " + path + ": input/output error"},
      {"directory", failSyncOf<S_IFDIR>, "sync " + dir / "ssh" + ": input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
    ASSERT_FALSE(v->callback("h", "a", keyA()));
    const int before = kxtest::openDescriptorCount();
    {
      SyncHook hook(c.sync);
      auto committed = v->commit();
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), "sshexec: record known_hosts (fail-closed): " + c.failure);
      EXPECT_TRUE(errorIsErrno(committed.error(), EIO));
    }
    EXPECT_EQ(kxtest::openDescriptorCount(), before);
    // Nothing is rolled back: the record was written before the flush
    // failed, and the next commit finds it.
    EXPECT_EQ(readFile(path), record(host, keyA()));
    auto again = v->commit();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->added);
    // The key stayed pending through the failure.
    EXPECT_EQ(again->fingerprint, keyA().fingerprint());
  }
}

TEST_F(KnownHostsTest, AddRefusesARecordThatWouldNotBeOneLine) {
  auto known = NewKnownHosts(path);
  struct Case {
    std::string hostID;
    std::string keyLine;
    std::string message;
  };
  const Case cases[] = {
      {"a b:22", "ssh-ed25519 AAAA", "sshexec: invalid known_hosts record for \"a b:22\""},
      {"", "ssh-ed25519 AAAA", "sshexec: invalid known_hosts record for \"\""},
      {host, "ssh-ed25519 AAAA\nevil:22 ssh-ed25519 BBBB", "sshexec: invalid known_hosts record for \"" + host + "\""},
      {host, "", "sshexec: invalid known_hosts record for \"" + host + "\""},
      // Read back, these would be a comment and a record for `host`.
      {"#" + host, "ssh-ed25519 AAAA", "sshexec: invalid known_hosts record for \"#" + host + "\""},
      {"\xc2\xa0" + host, "ssh-ed25519 AAAA", "sshexec: invalid known_hosts record for \"\\u00a0" + host + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Error err = addLocked(*known, c.hostID, c.keyLine);
    EXPECT_EQ(err.message(), c.message);
  }
  EXPECT_FALSE(exists(path));
}

// A record is written only when it reads back: one that fills the line
// limit with its LF is kept, one byte more is refused and nothing is
// written. A server can make its key that long (an RSA key with a
// 49 KiB exponent here); under accept-new the commit then fails, the file
// stays as it was, and the next host is still recorded and found.
TEST_F(KnownHostsTest, RecordsTooLongToReadBackAreNeverWritten) {
  auto known = NewKnownHosts(path);
  const std::string filler(maxKnownHostsLineBytes - host.size() - std::string(" ssh-ed25519 \n").size(), 'A');
  const std::string longest = "ssh-ed25519 " + filler;
  const std::string other = "other.example:22";
  EXPECT_EQ(addLocked(*known, other, longest + "A").message(),
            "sshexec: known_hosts record for \"other.example:22\" is longer than 65536 bytes");
  EXPECT_FALSE(exists(path));
  ASSERT_FALSE(addLocked(*known, host, longest));
  const Lookup found = lookupLocked(*known, host);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->size(), longest.size());
  EXPECT_TRUE(**found == longest);

  // An RSA public key whose exponent makes its text longer than a line.
  const std::string rsa = readFile(std::string(KX_TEST_DATA_DIR) + "/hostkeys/rsa-2048.pub");
  std::string blob;
  ASSERT_FALSE(base64Decode(rsa.substr(8, rsa.find(' ', 8) - 8), blob));
  WireReader r(blob);
  std::string_view name, exponent, modulus;
  ASSERT_TRUE(r.text(name) && r.text(exponent) && r.text(modulus) && r.done());
  std::string longBlob;
  putString(longBlob, name);
  putString(longBlob, "\x01" + std::string(49150, '\0') + "\x01");
  putString(longBlob, modulus);
  auto longKey = HostKey::parse("ssh-rsa " + base64Encode(longBlob));
  ASSERT_TRUE(longKey) << longKey.error().message();

  const std::string before = readFile(path);
  auto v = known->verifier(other, HostKeyPolicy::acceptNew);
  EXPECT_FALSE(v->callback("h", "a", *longKey));
  const auto committed = v->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(),
            "sshexec: record known_hosts (fail-closed): sshexec: known_hosts record for \"other.example:22\" is "
            "longer than 65536 bytes");
  EXPECT_EQ(readFile(path), before);

  auto next = known->verifier(other, HostKeyPolicy::acceptNew);
  EXPECT_FALSE(next->callback("h", "a", keyA()));
  const auto nextCommit = next->commit();
  ASSERT_TRUE(nextCommit) << nextCommit.error().message();
  EXPECT_TRUE(nextCommit->added);
  const Lookup otherFound = lookupLocked(*known, other);
  ASSERT_TRUE(otherFound) << otherFound.error().message();
  EXPECT_EQ(*otherFound, marshalKey(keyA()));
}

// Something other than a plain file of its own at the known-hosts path is
// refused, not taken as an empty store; at the lock path it fails the lock,
// and nothing runs. Either way the file behind a link is left as it was.
TEST_F(KnownHostsTest, LinkedOrIrregularFileOrLockFileIsRefused) {
  makeParent();
  writeFile(dir / "elsewhere", record(host, keyA()));
  enum class Target { file, lock };
  enum class Kind { symlink, hardLink, directory, fifo };
  struct Case {
    Target target;
    Kind kind;
    std::string message;  // the lookup's error (file), or the lock failure inside withLock's message (lock)
  };
  const Case cases[] = {
      {Target::file, Kind::symlink, "sshexec: open \"" + path + "\": too many levels of symbolic links"},
      {Target::file, Kind::hardLink, "sshexec: \"" + path + "\" has 2 links; refusing hardlink"},
      {Target::file, Kind::directory, "sshexec: \"" + path + "\" is not a regular file"},
      {Target::file, Kind::fifo, "sshexec: \"" + path + "\" is not a regular file"},
      {Target::lock, Kind::symlink, "sshexec: open \"" + lockPath + "\": too many levels of symbolic links"},
      {Target::lock, Kind::hardLink, "sshexec: \"" + lockPath + "\" has 2 links; refusing hardlink"},
      {Target::lock, Kind::directory, "sshexec: open \"" + lockPath + "\": is a directory"},
      {Target::lock, Kind::fifo, "sshexec: \"" + lockPath + "\" is not a regular file"},
  };
  for (const Case& c : cases) {
    const std::string& at = c.target == Target::file ? path : lockPath;
    static constexpr const char* kindNames[] = {"symlink", "hard link", "directory", "fifo"};
    SCOPED_TRACE(at + ": " + kindNames[static_cast<int>(c.kind)]);
    for (const std::string& p : {path, lockPath}) {
      ::unlink(p.c_str());
      ::rmdir(p.c_str());
    }
    if (c.target == Target::lock) writeFile(path, record(host, keyA()));
    switch (c.kind) {
      case Kind::symlink:
        ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), at.c_str()), 0);
        break;
      case Kind::hardLink:
        ASSERT_EQ(::link((dir / "elsewhere").c_str(), at.c_str()), 0);
        break;
      case Kind::directory:
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
        break;
      case Kind::fifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    }
    auto known = NewKnownHosts(path);
    if (c.target == Target::file) {
      auto found = lookupLocked(*known, host);
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.message);
      for (const HostKeyPolicy policy : {HostKeyPolicy::strict, HostKeyPolicy::acceptNew}) {
        auto v = known->verifier(host, policy);
        EXPECT_EQ(v->callback("h", "a", keyA()).message(), "sshexec: read known_hosts: " + c.message);
        auto committed = v->commit();
        ASSERT_TRUE(committed) << committed.error().message();
        EXPECT_FALSE(committed->added);
      }
    } else {
      const int before = kxtest::openDescriptorCount();
      bool ran = false;
      Error err = known->withLock([&](LockedKnownHosts&) {
        ran = true;
        return Error();
      });
      EXPECT_FALSE(ran);
      EXPECT_EQ(err.message(), "sshexec: lock known_hosts (fail-closed): " + c.message);
      EXPECT_EQ(kxtest::openDescriptorCount(), before);
      // Fail-closed even for the host whose key is recorded.
      Error check = known->verifier(host, HostKeyPolicy::strict)->callback("h", "a", keyA());
      EXPECT_EQ(check.message(), "sshexec: lock known_hosts (fail-closed): " + c.message);
    }
    EXPECT_EQ(readFile(dir / "elsewhere"), record(host, keyA()));
  }
}

TEST_F(KnownHostsTest, EmptyPathLocksDotLockInTheWorkingDirectoryAndFailsEveryCheck) {
  InDir in(dir.path());
  auto known = NewKnownHosts("");
  for (const HostKeyPolicy policy : {HostKeyPolicy::strict, HostKeyPolicy::acceptNew}) {
    SCOPED_TRACE(policyName(policy));
    Error err = known->verifier(host, policy)->callback("h", "a", keyA());
    EXPECT_EQ(err.message(), "sshexec: read known_hosts: sshexec: invalid file path \"\"");
  }
  EXPECT_EQ(modeOf(dir / ".lock"), 0600);
}

TEST_F(KnownHostsTest, PathWithANulByteIsRefusedNotCut) {
  const std::string cut = dir / "kh";
  const std::string nulPath = cut + std::string("\0.evil", 6);
  const std::string quoted = "\"" + cut + "\\x00.evil\"";
  auto known = NewKnownHosts(nulPath);
  Error err = known->verifier(host, HostKeyPolicy::acceptNew)->callback("h", "a", keyA());
  EXPECT_EQ(err.message(), "sshexec: lock known_hosts (fail-closed): sshexec: invalid file path " + quoted);
  // The append and the lookup need the lock, which refuses the path first.
  bool ran = false;
  Error section = known->withLock([&](LockedKnownHosts& locked) {
    ran = true;
    if (Error addErr = locked.add(host, marshalKey(keyA()))) return addErr;
    return locked.lookup(host).error();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(section.message(), "sshexec: lock known_hosts (fail-closed): sshexec: invalid file path " + quoted);
  EXPECT_FALSE(exists(cut));
  EXPECT_FALSE(exists(cut + ".lock"));
}

TEST_F(KnownHostsTest, ParentThatIsAFileFailsTheLockAndTheLookup) {
  writeFile(dir / "file", "");
  const std::string inside = dir / "file/known_hosts";
  auto known = NewKnownHosts(inside);
  Error err = known->verifier(host, HostKeyPolicy::acceptNew)->callback("h", "a", keyA());
  EXPECT_EQ(err.message(), "sshexec: lock known_hosts (fail-closed): mkdir " + dir / "file" + ": not a directory");
  // Not a missing parent: the lookup does not call the store empty. The
  // lock refuses such a parent first, so the lookup meets one only when the
  // directory becomes a file while the lock is held.
  ASSERT_EQ(::unlink((dir / "file").c_str()), 0);
  std::optional<Lookup> found;
  err = known->withLock([&](LockedKnownHosts& locked) {
    if (::rename((dir / "file").c_str(), (dir / "moved").c_str()) != 0) return Error::fromErrno(errno);
    writeFile(dir / "file", "");
    found.emplace(locked.lookup(host));
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(*found);
  EXPECT_EQ(found->error().message(),
            "sshexec: open parent directory \"" + dir / "file" + "\": not a directory");
}

TEST_F(KnownHostsTest, LockFailureKeepsTheSectionFromRunning) {
  FlockHook hook(failLocking);
  auto known = NewKnownHosts(path);
  const int before = kxtest::openDescriptorCount();
  bool ran = false;
  Error err = known->withLock([&](LockedKnownHosts&) {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.message(), "sshexec: lock known_hosts (fail-closed): flock " + lockPath + ": input/output error");
  EXPECT_TRUE(errorIsErrno(err, EIO));
  EXPECT_EQ(kxtest::openDescriptorCount(), before);
}

TEST_F(KnownHostsTest, UnlockFailureIsReportedAfterTheSectionAndTheLockIsGoneAnyway) {
  auto known = NewKnownHosts(path);
  const std::string unlockText = "sshexec: unlock known_hosts: flock " + lockPath + ": input/output error";
  {
    FlockHook hook(failUnlocking);
    const int before = kxtest::openDescriptorCount();
    Error err = known->withLock([](LockedKnownHosts&) { return Error(); });
    EXPECT_EQ(err.message(), unlockText);
    EXPECT_TRUE(errorIsErrno(err, EIO));

    const Error fnErr = Error::make("section failed");
    Error both = known->withLock([&](LockedKnownHosts&) { return fnErr; });
    EXPECT_EQ(both.message(), "section failed\n" + unlockText);
    EXPECT_TRUE(errorIs(both, fnErr));
    EXPECT_EQ(kxtest::openDescriptorCount(), before);

    // commit's record stays, yet commit reports the failure and no "added".
    auto v = known->verifier(host, HostKeyPolicy::acceptNew);
    ASSERT_EQ(v->callback("h", "a", keyA()).message(), unlockText);
  }
  auto v = known->verifier(host, HostKeyPolicy::acceptNew);
  ASSERT_FALSE(v->callback("h", "a", keyA()));
  {
    FlockHook hook(failUnlocking);
    auto committed = v->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), unlockText);
  }
  EXPECT_EQ(readFile(path), record(host, keyA()));
  EXPECT_EQ(lockStateSeenByAnotherProcess(lockPath), "free");
  // The key stayed pending; the next commit finds its record.
  auto again = v->commit();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->added);
  EXPECT_EQ(again->fingerprint, keyA().fingerprint());
}

TEST_F(KnownHostsTest, TheSectionHoldsTheLockAgainstOtherProcesses) {
  auto known = NewKnownHosts(path);
  std::string inside;
  Error err = known->withLock([&](LockedKnownHosts&) {
    inside = lockStateSeenByAnotherProcess(lockPath);
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(inside, "held");
  EXPECT_EQ(lockStateSeenByAnotherProcess(lockPath), "free");
}

TEST_F(KnownHostsTest, AnExceptionLeavingTheSectionReleasesBothLocks) {
  auto known = NewKnownHosts(path);
  const int before = kxtest::openDescriptorCount();
  EXPECT_THROW((void)known->withLock([](LockedKnownHosts&) -> Error { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(kxtest::openDescriptorCount(), before);
  EXPECT_EQ(lockStateSeenByAnotherProcess(lockPath), "free");

  // The mutex is free too: another thread gets through (bounded wait, so a
  // held mutex fails the test instead of hanging it).
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  std::thread([known, done] {
    Error err = known->withLock([](LockedKnownHosts&) { return Error(); });
    done->set_value(err ? err.message() : "ok");
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), "ok");
}

TEST_F(KnownHostsTest, AHolderInThisProcessKeepsWaitersOutUntilTheirDeadlineOrItsRelease) {
  using namespace std::chrono_literals;
  auto known = NewKnownHosts(path);
  std::promise<void> inside;
  std::promise<void> leave;
  std::thread holder([&] {
    Error err = known->withLock([&](LockedKnownHosts&) {
      inside.set_value();
      // Bounded, so a waiter that never returns fails the test instead of
      // hanging it.
      (void)leave.get_future().wait_for(30s);
      return Error();
    });
    EXPECT_FALSE(err) << err.message();
  });
  inside.get_future().wait();

  struct Case {
    const char* name;
    Deadline deadline;
  };
  const Case cases[] = {
      {"deadline passed", MonoClock::now() - 1s},
      {"deadline ahead", MonoClock::now() + 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    Error err = known->withLock([&](LockedKnownHosts&) {
      ran = true;
      return Error();
    }, c.deadline);
    EXPECT_FALSE(ran);
    EXPECT_EQ(err.message(),
              "sshexec: lock known_hosts (fail-closed): another caller in this process kept the lock past "
              "the time limit");
    EXPECT_TRUE(errorIs(err, ErrTimeout));
  }
  EXPECT_EQ(lockStateSeenByAnotherProcess(lockPath), "held");

  // A waiter with time left is let in by the release, not by its deadline:
  // a wait that ends at the deadline returns at or after it.
  const Deadline waiterDeadline = MonoClock::now() + 30s;
  Deadline gotIn{};
  Error err;
  std::thread waiter([&] {
    err = known->withLock([&](LockedKnownHosts&) {
      gotIn = MonoClock::now();
      return Error();
    }, waiterDeadline);
  });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; either order must pass
  leave.set_value();
  holder.join();
  waiter.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(gotIn, waiterDeadline);

  // A free lock is taken even when the deadline has passed.
  bool ran = false;
  err = known->withLock([&](LockedKnownHosts&) {
    ran = true;
    return Error();
  }, MonoClock::now() - 1s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(ran);
  EXPECT_EQ(lockStateSeenByAnotherProcess(lockPath), "free");
}

// A wait for either lock also ends when the caller's context ends, with the
// context's error among the causes, and the section never runs. The other
// holder: a thread of this process inside withLock, or another open file
// description of the lock file holding the flock, as another process's
// would. The verifier waits under the context it was made with.
TEST_F(KnownHostsTest, AWaitForEitherLockEndsWithTheContext) {
  using namespace std::chrono_literals;
  makeParent();
  const Error reason = Error::withCauses("caller gave up", {ErrCanceled});
  struct Case {
    const char* name;
    bool inProcess;   // the holder is a thread of this process, else a flock
    bool viaVerifier; // wait through a verifier's callback, else withLock
    std::string cause;  // the text behind "sshexec: lock known_hosts (fail-closed): "
  };
  const Case cases[] = {
      {"mutex", true, false, "waiting for another caller in this process: caller gave up"},
      {"flock", false, false, "flock " + lockPath + ": caller gave up"},
      {"flock, verifier", false, true, "flock " + lockPath + ": caller gave up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto known = NewKnownHosts(path);
    std::promise<void> inside;
    std::promise<void> leave;
    std::thread holder;
    int held = -1;
    if (c.inProcess) {
      holder = std::thread([&] {
        (void)known->withLock([&](LockedKnownHosts&) {
          inside.set_value();
          (void)leave.get_future().wait_for(30s);  // bounded: a stuck waiter fails, not hangs
          return Error();
        });
      });
      inside.get_future().wait();
    } else {
      held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    auto made = Context::withCancel();
    ASSERT_TRUE(made);
    const Context ctx = *made;
    std::thread canceller([ctx, reason] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel(reason);
    });
    bool ran = false;
    Error err;
    if (c.viaVerifier) {
      err = known->verifier(host, HostKeyPolicy::acceptNew, ctx)->callback("h", "a", keyA(), MonoClock::now() + 30s);
    } else {
      err = known->withLock([&](LockedKnownHosts&) {
        ran = true;
        return Error();
      }, MonoClock::now() + 30s, ctx);
    }
    canceller.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(err.message(), "sshexec: lock known_hosts (fail-closed): " + c.cause);
    EXPECT_TRUE(errorIs(err, reason));
    EXPECT_FALSE(errorIs(err, ErrTimeout));
    if (c.inProcess) {
      leave.set_value();
      holder.join();
    } else {
      ::close(held);
    }
    EXPECT_FALSE(exists(path));
  }
}

// ------------------------------------------------------------- the verifier

TEST(HostKeyMismatch, NamesTheIdentityAndTheFingerprint) {
  EXPECT_EQ(hostKeyMismatch("[::1]:2222", "SHA256:abc").message(),
            "sshexec: host key mismatch for [::1]:2222 (SHA256:abc); refusing possible MITM or re-provision");
}

TEST_F(KnownHostsTest, VerifierOutcomesByPolicyRecordAndPendingKey) {
  enum class Stored { nothing, presented, other };
  enum class Pending { nothing, presented, other };
  enum class Verdict { accept, mismatch, unknown, multiple };
  enum class Commit { nothing, addsPresented, addsOther };
  struct Case {
    HostKeyPolicy policy;
    Stored stored;    // what the file holds for the identity
    Pending pending;  // what an earlier callback of the same verifier left pending
    Verdict verdict;  // the callback's answer for the presented key
    Commit commit;    // what commit then does
  };
  const Case cases[] = {
      {HostKeyPolicy::strict, Stored::presented, Pending::nothing, Verdict::accept, Commit::nothing},
      {HostKeyPolicy::strict, Stored::other, Pending::nothing, Verdict::mismatch, Commit::nothing},
      {HostKeyPolicy::strict, Stored::nothing, Pending::nothing, Verdict::unknown, Commit::nothing},
      {HostKeyPolicy::acceptNew, Stored::presented, Pending::nothing, Verdict::accept, Commit::nothing},
      {HostKeyPolicy::acceptNew, Stored::other, Pending::nothing, Verdict::mismatch, Commit::nothing},
      {HostKeyPolicy::acceptNew, Stored::nothing, Pending::nothing, Verdict::accept, Commit::addsPresented},
      {HostKeyPolicy::acceptNew, Stored::nothing, Pending::presented, Verdict::accept, Commit::addsPresented},
      {HostKeyPolicy::acceptNew, Stored::nothing, Pending::other, Verdict::multiple, Commit::addsOther},
  };
  const HostKey& presented = keyA();
  const HostKey& other = keyB();
  makeParent();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    ::unlink(path.c_str());
    std::string before;
    if (c.stored != Stored::nothing) {
      before = "# kept\n" + record(host, c.stored == Stored::presented ? presented : other);
      writeFile(path, before);
    }
    auto v = NewKnownHosts(path)->verifier(host, c.policy);
    if (c.pending != Pending::nothing) {
      ASSERT_FALSE(v->callback("h", "a", c.pending == Pending::presented ? presented : other));
    }

    Error err = v->callback("h", "a", presented);
    switch (c.verdict) {
      case Verdict::accept:
        EXPECT_FALSE(err) << err.message();
        break;
      case Verdict::mismatch:
        EXPECT_EQ(err.message(), "sshexec: host key mismatch for host.example:22 (" + presented.fingerprint() +
                                     "); refusing possible MITM or re-provision");
        break;
      case Verdict::unknown:
        EXPECT_EQ(err.message(), "sshexec: unknown host key for host.example:22 and hostkey policy is strict");
        break;
      case Verdict::multiple:
        EXPECT_EQ(err.message(), "sshexec: peer presented multiple host keys for host.example:22");
        break;
    }
    // Beside a mismatch the verifier names the recorded key too.
    EXPECT_EQ(v->recordedFingerprint(), c.verdict == Verdict::mismatch ? other.fingerprint() : "");
    // The check never writes.
    EXPECT_EQ(exists(path), c.stored != Stored::nothing);
    EXPECT_EQ(readFile(path), before);

    auto committed = v->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    const auto& [added, fp] = *committed;
    switch (c.commit) {
      case Commit::nothing:
        EXPECT_FALSE(added);
        EXPECT_EQ(fp, "");
        EXPECT_EQ(readFile(path), before);
        break;
      case Commit::addsPresented:
      case Commit::addsOther: {
        const HostKey& key = c.commit == Commit::addsPresented ? presented : other;
        EXPECT_TRUE(added);
        EXPECT_EQ(fp, key.fingerprint());
        EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
        EXPECT_EQ(readFile(path), before + record(host, key));
        break;
      }
    }
  }
}

TEST_F(KnownHostsTest, SecondCommitFindsItsOwnRecordAndWritesNothing) {
  auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
  ASSERT_FALSE(v->callback("h", "a", keyA()));
  auto first = v->commit();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->added);
  auto second = v->commit();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->added);
  EXPECT_EQ(second->fingerprint, keyA().fingerprint());
  EXPECT_EQ(readFile(path), record(host, keyA()));
}

TEST_F(KnownHostsTest, CommitSettlesWithARecordAnotherHelperMadeMeanwhile) {
  struct Case {
    const HostKey* winner;  // the key the other helper recorded first
    bool mismatch;          // our commit then fails
  };
  for (const Case& c : {Case{&keyA(), false}, Case{&keyB(), true}}) {
    SCOPED_TRACE(c.mismatch);
    ::unlink(path.c_str());
    // Two stores on one path: two helpers as far as the file is concerned.
    auto ours = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
    auto theirs = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
    ASSERT_FALSE(ours->callback("h", "a", keyA()));
    ASSERT_FALSE(theirs->callback("h", "a", *c.winner));
    auto theirCommit = theirs->commit();
    ASSERT_TRUE(theirCommit) << theirCommit.error().message();
    ASSERT_TRUE(theirCommit->added);

    auto committed = ours->commit();
    if (c.mismatch) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), "sshexec: host key mismatch for host.example:22 (" +
                                                 keyA().fingerprint() + "); refusing possible MITM or re-provision");
      EXPECT_EQ(ours->recordedFingerprint(), keyB().fingerprint());
    } else {
      ASSERT_TRUE(committed) << committed.error().message();
      EXPECT_FALSE(committed->added);
      EXPECT_EQ(committed->fingerprint, keyA().fingerprint());
    }
    EXPECT_EQ(readFile(path), record(host, *c.winner));
  }
}

TEST_F(KnownHostsTest, ReKeyAfterCommitIsJudgedAgainstTheNewRecord) {
  auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
  ASSERT_FALSE(v->callback("h", "a", keyA()));
  ASSERT_EQ(commitOutcome(v->commit()), "added " + keyA().fingerprint() + " | ");
  EXPECT_FALSE(v->callback("h", "a", keyA()));
  EXPECT_EQ(v->callback("h", "a", keyB()).message(),
            "sshexec: host key mismatch for host.example:22 (" + keyB().fingerprint() +
                "); refusing possible MITM or re-provision");
  EXPECT_EQ(v->recordedFingerprint(), keyA().fingerprint());
  EXPECT_EQ(readFile(path), record(host, keyA()));
}

TEST_F(KnownHostsTest, InvalidIdentityIsRefusedBeforeAnyFileIsTouched) {
  struct Case {
    std::string hostID;
    std::string quoted;  // as the message shows it
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a b:22", "\"a b:22\""},
      {"a\tb:22", "\"a\\tb:22\""},
      {"h:22\r", "\"h:22\\r\""},
      {"h:22\n", "\"h:22\\n\""},
      {std::string("h\0:22", 5), "\"h\\x00:22\""},
      // Lines are trimmed of Unicode white space and "#" lines skipped when
      // read: a record for these would never be found for them (accept-new
      // would take a new key on every connection), and one with white space
      // in front would be read as the record of "h:22".
      {"#h:22", "\"#h:22\""},
      {"\vh:22", "\"\\vh:22\""},
      {"\xc2\xa0h:22", "\"\\u00a0h:22\""},
      {"h:22\xe3\x80\x80", "\"h:22\\u3000\""},
  };
  auto known = NewKnownHosts(path);
  for (const Case& c : cases) {
    for (const HostKeyPolicy policy : {HostKeyPolicy::strict, HostKeyPolicy::acceptNew}) {
      SCOPED_TRACE(c.quoted + " " + policyName(policy));
      auto v = known->verifier(c.hostID, policy);
      EXPECT_EQ(v->callback("h", "a", keyA()).message(), "sshexec: invalid known_hosts identity " + c.quoted);
      EXPECT_EQ(commitOutcome(v->commit()), "kept  | ");
    }
  }
  EXPECT_FALSE(exists(dir / "ssh"));
}

TEST_F(KnownHostsTest, RecordOfTheSameKeyWrittenDifferentlyIsAMismatch) {
  makeParent();
  const std::string canonical = marshalKey(keyEcdsa());
  ASSERT_EQ(canonical.back(), '=');  // the padding the unpadded variant drops
  const std::string variants[] = {
      canonical + " root@host",
      canonical.substr(0, canonical.find('=')),
  };
  for (const std::string& keyText : variants) {
    SCOPED_TRACE(keyText);
    writeFile(path, host + " " + keyText + "\n");
    Error err = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew)->callback("h", "a", keyEcdsa());
    EXPECT_EQ(err.message(), "sshexec: host key mismatch for host.example:22 (" + keyEcdsa().fingerprint() +
                                 "); refusing possible MITM or re-provision");
  }
}

TEST_F(KnownHostsTest, FailedAppendFailsTheCommitAndKeepsTheKeyPending) {
  auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
  ASSERT_FALSE(v->callback("h", "a", keyA()));
  {
    FullDiskForAppends full;
    auto committed = v->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(),
              "sshexec: record known_hosts (fail-closed): sshexec: open \"" + path + "\": no space left on device");
    EXPECT_TRUE(errorIsErrno(committed.error(), ENOSPC));
  }
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(commitOutcome(v->commit()), "added " + keyA().fingerprint() + " | ");
  EXPECT_EQ(readFile(path), record(host, keyA()));
}

TEST_F(KnownHostsTest, TornAppendIsReportedAndTheNextRecordStillGetsALineOfItsOwn) {
  makeParent();
  const std::string before = "old:22 ssh-ed25519 OLD\n";
  const std::string rec = record(host, keyA());
  writeFile(path, before);
  // A file size limit five bytes past the end lets the append write only
  // part of the record and then fail, as a full disk would. Set in a child
  // so that this process keeps its own limits.
  auto outcome = kxtest::runChildren(1, 0, [&](int, kxtest::ChildGates&) -> std::string {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t size = static_cast<rlim_t>(before.size() + 5);
    const rlimit limit{size, size};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
    if (Error err = v->callback("h", "a", keyA())) return "callback: " + err.message();
    return commitOutcome(v->commit());
  });
  EXPECT_EQ(outcome.at(0).output,
            "failed | sshexec: record known_hosts (fail-closed): write " + path + ": file too large");
  EXPECT_EQ(readFile(path), before + rec.substr(0, 5));

  // The torn piece is no record; the next append ends its line first.
  auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
  ASSERT_FALSE(v->callback("h", "a", keyA()));
  EXPECT_EQ(commitOutcome(v->commit()), "added " + keyA().fingerprint() + " | ");
  EXPECT_EQ(readFile(path), before + rec.substr(0, 5) + "\n" + rec);
}

TEST_F(KnownHostsTest, AnEmptyKeyValueIsNoKey) {
  auto v = NewKnownHosts(path)->verifier(host, HostKeyPolicy::acceptNew);
  HostKey emptied = keyA();
  const HostKey taken = std::move(emptied);  // leaves `emptied` holding no key
  EXPECT_EQ(v->callback("h", "a", emptied).message(), "sshexec: no host key presented for host.example:22");
  EXPECT_FALSE(exists(dir / "ssh"));
}

TEST_F(KnownHostsTest, VerifiersSharingOneStoreAcrossThreadsRecordOnce) {
  constexpr int threads = 8;
  auto known = NewKnownHosts(path);
  std::vector<std::shared_ptr<hostKeyVerifier>> verifiers;
  for (int i = 0; i < threads; ++i) {
    verifiers.push_back(known->verifier(host, HostKeyPolicy::acceptNew));
    ASSERT_FALSE(verifiers.back()->callback("h", "a", keyA()));
  }
  std::latch start(threads);
  std::vector<std::optional<ErrorOr<CommitResult>>> results(threads);
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)].emplace(verifiers[static_cast<std::size_t>(i)]->commit());
    });
  }
  for (auto& t : running) t.join();
  int added = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ((*r)->fingerprint, keyA().fingerprint());
    added += (*r)->added ? 1 : 0;
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(readFile(path), record(host, keyA()));
}

// ------------------------------------------------- many helper processes

// Holds up an append-mode open. Between the re-check and the write of its
// record a helper then stays in the section long enough for every other
// helper released at the same gate to reach its own re-check: without
// exclusion they would all find nothing and all append.
int slowAppendOpen(int dirFd, const char* name, int flags, mode_t mode) {
  if (flags & O_APPEND) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ::openat(dirFd, name, flags, mode);
}

// One helper's part: check the host, optionally wait until every helper has
// checked, then commit. The report names the step and its result.
std::string helperRun(const std::string& path, const std::string& hostID, const HostKey& key,
                      kxtest::ChildGates& gates, bool commitTogether) {
  auto v = NewKnownHosts(path)->verifier(hostID, HostKeyPolicy::acceptNew);
  gates.pass();
  Error err = v->callback("h", "127.0.0.1:22", key);
  if (commitTogether) {
    testhooks::openAt = slowAppendOpen;  // this child's copy only
    gates.pass();
  }
  if (err) return "callback | " + err.message();
  return commitOutcome(v->commit());
}

class KnownHostsAcrossProcesses : public ::testing::TestWithParam<bool> {};

// Rounds per mode and helpers per round: enough interleavings to trust the
// result, few enough to finish in a few seconds on a loaded machine.
constexpr int rounds = 15;
constexpr int helpers = 12;

TEST_P(KnownHostsAcrossProcesses, SameNewHostAndKeyEndWithOneRecordAndOneAdded) {
  const bool together = GetParam();
  const std::string hostID = "[::1]:2222";
  const std::string fp = keyA().fingerprint();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    const std::string path = dir / "known_hosts";
    auto outcomes = kxtest::runChildren(helpers, together ? 2 : 1, [&](int, kxtest::ChildGates& gates) {
      return helperRun(path, hostID, keyA(), gates, together);
    });
    int added = 0;
    for (const auto& o : outcomes) {
      ASSERT_TRUE(o.exited && o.exitCode == 0) << o.output;
      if (o.output == "added " + fp + " | ") {
        ++added;
      } else if (together) {
        // Every helper had its key pending; the losers find the winner's
        // record of the same key.
        EXPECT_EQ(o.output, "kept " + fp + " | ");
      } else {
        // A late helper may find the record already during its check.
        EXPECT_TRUE(o.output == "kept " + fp + " | " || o.output == "kept  | ") << o.output;
      }
    }
    EXPECT_EQ(added, 1);
    EXPECT_EQ(readFile(path), record(hostID, keyA()));
  }
}

TEST_P(KnownHostsAcrossProcesses, TwoKeysForOneNewHostLeaveTheLosersWithTheMismatch) {
  const bool together = GetParam();
  const std::string hostID = "[::1]:2222";
  const HostKey* keys[] = {&keyA(), &keyB()};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    const std::string path = dir / "known_hosts";
    auto outcomes = kxtest::runChildren(helpers, together ? 2 : 1, [&](int i, kxtest::ChildGates& gates) {
      return helperRun(path, hostID, *keys[i % 2], gates, together);
    });
    int added = 0;
    const HostKey* winner = nullptr;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      ASSERT_TRUE(outcomes[i].exited && outcomes[i].exitCode == 0) << outcomes[i].output;
      if (outcomes[i].output.rfind("added ", 0) == 0) {
        ++added;
        winner = keys[i % 2];
      }
    }
    ASSERT_EQ(added, 1);
    EXPECT_EQ(readFile(path), record(hostID, *winner));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const HostKey& own = *keys[i % 2];
      const std::string& out = outcomes[i].output;
      SCOPED_TRACE(out);
      if (out.rfind("added ", 0) == 0) continue;
      const std::string mismatch = "sshexec: host key mismatch for [::1]:2222 (" + own.fingerprint() +
                                   "); refusing possible MITM or re-provision";
      if (&own == winner) {
        EXPECT_TRUE(out == "kept " + own.fingerprint() + " | " || (!together && out == "kept  | "));
      } else if (together) {
        EXPECT_EQ(out, "failed | " + mismatch);
      } else {
        EXPECT_TRUE(out == "failed | " + mismatch || out == "callback | " + mismatch);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CommitTogetherOrFreeRunning, KnownHostsAcrossProcesses, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CommitTogether" : "FreeRunning"; });

}  // namespace
}  // namespace sshexec
