// Executor records and key resolution: New's defaults, refLabel, and
// signer() over a named key, a key file, or nothing.
#include "sshexec/exec/sshexec.h"
#include "sshexec/exec/sshexec_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sshexec/keys/keyimport.h"
#include "sshexec/base/securefile_testing.h"
#include "sshexec/keys/statickey.h"
#include "support/scoped_hook.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using kxtest::ScratchDir;
using namespace std::chrono_literals;

// A private key made by the real ssh-keygen, `passphrase` empty for none.
std::string makeKey(const ScratchDir& dir, const std::string& name, const std::string& passphrase = "") {
  const std::string path = dir / name;
  const std::string cmd = "ssh-keygen -q -t ed25519 -a 2 -C test -N '" + passphrase + "' -f " + path +
                          " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return kxtest::readFile(path);
}

// A host reference with the fields key resolution reads.
HostRef hostRef(std::string name, std::string addr, std::string keyName, std::string keyPath = "") {
  HostRef ref;
  ref.Name = std::move(name);
  ref.Addr = std::move(addr);
  ref.KeyName = std::move(keyName);
  ref.KeyPath = std::move(keyPath);
  return ref;
}

TEST(New, DefaultsTheTimeLimitAndMakesAStoreForAnyPath) {
  EXPECT_EQ(New(nullptr, "/k", 0s).timeout(), 30s);
  EXPECT_EQ(New(nullptr, "/k", -5s).timeout(), 30s);
  EXPECT_EQ(New(nullptr, "/k", 5s).timeout(), 5s);
  const Executor e = New(nullptr, "", 0s);
  ASSERT_NE(e.known(), nullptr);
  EXPECT_EQ(e.known()->path(), "");
  EXPECT_EQ(e.keys(), nullptr);
}

TEST(RefLabel, PrefersTheName) {
  EXPECT_EQ(refLabel(hostRef("web", "10.0.0.5", "")), "web");
  EXPECT_EQ(refLabel(hostRef("", "10.0.0.5", "")), "10.0.0.5");
}

// Records the bytes of the buffer signer() wiped.
std::string wipedBytes;
bool wipeSeen = false;
void recordWipe(const SecretBytes& bytes) {
  wipeSeen = true;
  wipedBytes.assign(bytes.view());
}

TEST(ExecutorSigner, StaticKeyGivesASignerAndItsCopyIsWipedWhilePemStays) {
  ScratchDir dir;
  const std::string pem = makeKey(dir, "id");
  const std::string pemBefore = pem;
  auto keys = std::make_shared<staticKey>(pem);
  const Executor e = New(keys, dir / "known_hosts", 0s);

  wipeSeen = false;
  auto signer = [&] {
    const kxtest::ScopedHook<void (*)(const SecretBytes&)> hook(testhooks::afterKeyBytesWiped, recordWipe);
    return e.signer(hostRef("", "127.0.0.1", "stdin"));
  }();
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_TRUE(*signer);
  EXPECT_NE(signer->publicKey(), nullptr);
  ASSERT_TRUE(wipeSeen);
  EXPECT_EQ(wipedBytes.size(), pem.size());
  EXPECT_TRUE(std::all_of(wipedBytes.begin(), wipedBytes.end(), [](char c) { return c == 0; }));
  EXPECT_EQ(pem, pemBefore);
}

TEST(ExecutorSigner, ResolutionFailures) {
  ScratchDir dir;
  const std::string encrypted = makeKey(dir, "enc", "secret");
  kxtest::writeFile(dir / "key", "k", 0600);
  ASSERT_EQ(::symlink((dir / "key").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  kxtest::writeFile(dir / "linked", "k", 0600);
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);
  auto emptyKey = std::make_shared<staticKey>("");
  auto encryptedKey = std::make_shared<staticKey>(encrypted);
  auto garbage = std::make_shared<staticKey>("not a key");

  struct Case {
    const char* what;
    std::shared_ptr<KeyResolver> keys;
    HostRef ref;
    std::string wantPrefix;  // the message, or its beginning
    bool exact;
    bool noKey;  // recognised as ErrNoKey
  };
  const Case cases[] = {
      {"no resolver", nullptr, hostRef("", "h", "stdin"),
       "sshexec: no usable private key for host: no key resolver configured", true, true},
      {"nothing named", emptyKey, hostRef("", "h", ""), "sshexec: no usable private key for host", true, true},
      {"empty key", emptyKey, hostRef("", "h", "stdin"), "sshexec: no usable private key for host",
       true, true},
      {"encrypted", encryptedKey, hostRef("web", "h", "stdin"),
       "sshexec: parse private key for web: ", false, false},
      {"garbage", garbage, hostRef("", "10.0.0.5", "stdin"),
       "sshexec: parse private key for 10.0.0.5: ", false, false},
      {"missing file", nullptr, hostRef("", "h", "", dir / "absent"),
       "sshexec: read key file: sshexec: open \"" + dir / "absent" + "\": no such file or directory", true,
       false},
      {"symbolic link", nullptr, hostRef("", "h", "", dir / "link"),
       "sshexec: read key file: sshexec: open \"" + dir / "link" + "\": too many levels of symbolic links", true,
       false},
      {"directory", nullptr, hostRef("", "h", "", dir / "dir"),
       "sshexec: read key file: sshexec: \"" + dir / "dir" + "\" is not a regular file", true, false},
      {"hard link", nullptr, hostRef("", "h", "", dir / "linked"),
       "sshexec: read key file: sshexec: \"" + dir / "linked" + "\" has 2 links; refusing hardlink", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Executor e = New(c.keys, dir / "known_hosts", 0s);
    auto signer = e.signer(c.ref);
    ASSERT_FALSE(signer);
    if (c.exact) {
      EXPECT_EQ(signer.error().message(), c.wantPrefix);
    } else {
      EXPECT_EQ(signer.error().message().rfind(c.wantPrefix, 0), 0u) << signer.error().message();
    }
    EXPECT_EQ(errorIs(signer.error(), ErrNoKey), c.noKey);
  }
  // The encrypted key is refused with the reader's passphrase-missing error.
  auto signer = New(encryptedKey, "", 0s).signer(hostRef("", "h", "stdin"));
  EXPECT_TRUE(isPassphraseMissing(signer.error())) << signer.error().message();
}

TEST(ExecutorSigner, ReadsAKeyFileAndRefusesAnOpenOne) {
  ScratchDir dir;
  makeKey(dir, "id");
  const Executor e = New(nullptr, dir / "known_hosts", 0s);
  auto signer = e.signer(hostRef("", "h", "", dir / "id"));
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_TRUE(*signer);

  ASSERT_EQ(::chmod((dir / "id").c_str(), 0640), 0);
  auto none = e.signer(hostRef("", "h", "", dir / "id"));
  EXPECT_EQ(none.error().message(),
            "sshexec: read key file: sshexec: private key must be current-user-owned and not group/world "
            "accessible");

  kxtest::writeFile(dir / "empty", "", 0600);
  auto none2 = e.signer(hostRef("", "h", "", dir / "empty"));
  EXPECT_EQ(none2.error().message(), "sshexec: no usable private key for host");
  EXPECT_TRUE(errorIs(none2.error(), ErrNoKey));
}

int opens = 0;

TEST(ExecutorSigner, KeyNameWinsAndTheFileIsNeverOpened) {
  ScratchDir dir;
  const std::string pem = makeKey(dir, "id");
  auto keys = std::make_shared<staticKey>(pem);
  const Executor e = New(keys, dir / "known_hosts", 0s);

  opens = 0;
  auto signer = [&] {
    const kxtest::ScopedHook<testhooks::OpenAtFn> counting(
        testhooks::openAt, [](int dirFd, const char* name, int flags, mode_t mode) {
          ++opens;
          return ::openat(dirFd, name, flags, mode);
        });
    return e.signer(hostRef("", "h", "stdin", dir / "id"));
  }();
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(opens, 0);
}

}  // namespace
}  // namespace sshexec
