// Host key values: names, blobs and fingerprints agree with ssh-keygen.
#include "sshexec/trust/hostkey.h"

#include <gtest/gtest.h>

#include <string>

#include "sshexec/codec/base64.h"
#include "sshexec/base/sshlib.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

// Reads one file from the hostkeys test data directory; each .pub fixture holds a single public
// key line of the form "type base64 comment".
std::string fixture(const std::string& file) {
  return kxtest::readFile(std::string(KX_TEST_DATA_DIR) + "/hostkeys/" + file);
}

// Returns the index-th field of a line, where fields are split by single spaces and the field ends
// at the next space or newline; for "ssh-ed25519 AAAA c\n", index 1 gives "AAAA". The line needs
// at least index spaces before the wanted field.
std::string field(const std::string& line, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = line.find(' ', start) + 1;
  return line.substr(start, line.find_first_of(" \n", start) - start);
}

TEST(HostKey, ParsesPublicKeyTextLikeSshKeygen) {
  for (const char* name : {"ed25519-a", "ed25519-b", "ecdsa-p256", "rsa-2048"}) {
    SCOPED_TRACE(name);
    const std::string pub = fixture(std::string(name) + ".pub");
    ASSERT_FALSE(pub.empty());
    auto key = HostKey::parse(pub);
    // Algorithm and blob must equal the first two .pub fields, so parse keeps the blob byte for
    // byte and reports the type as written.
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->algorithm(), field(pub, 0));
    EXPECT_EQ(base64Encode(key->blob()), field(pub, 1));
    // The fingerprint file holds what ssh-keygen -l -E sha256 printed.
    EXPECT_EQ(key->fingerprint() + "\n", fixture(std::string(name) + ".fp"));
    // 50 characters: "SHA256:" (7) plus the 43 unpadded base64 characters of a 32-byte digest.
    EXPECT_EQ(key->fingerprint().size(), 50u);
  }
}

TEST(HostKey, TakesTheKeyOfALibsshKeyHandle) {
  // Sets up the library before the first libssh call below.
  ensureSshLibrary();
  const std::string pub = fixture("ecdsa-p256.pub");
  ssh_key raw = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_base64(field(pub, 1).c_str(), SSH_KEYTYPE_ECDSA_P256, &raw), SSH_OK);
  const SshKey handle(raw);
  auto key = HostKey::fromSshKey(handle.get());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->algorithm(), "ecdsa-sha2-nistp256");
  EXPECT_EQ(key->fingerprint() + "\n", fixture("ecdsa-p256.fp"));

  // A null handle yields an error value rather than a key.
  auto none = HostKey::fromSshKey(nullptr);
  EXPECT_EQ(none.error().message(), "sshexec: no host key");
  EXPECT_FALSE(none);
}

TEST(HostKey, RefusesTextThatIsNotOnePublicKey) {
  const std::string ed = field(fixture("ed25519-a.pub"), 1);
  struct Case {
    std::string text;     // offered public key text
    std::string message;  // the exact refusal
  };
  // Two malformed blobs, bad base64 and a 40-character cut, share one message that names the
  // claimed type.
  const Case cases[] = {
      {"", "sshexec: public key text \"\" has no key"},
      {"ssh-ed25519", "sshexec: public key text \"ssh-ed25519\" has no key"},
      {"ssh-foo " + ed, "sshexec: unsupported public key type \"ssh-foo\""},
      {"ssh-ed25519 AAAA!!!!", "sshexec: invalid ssh-ed25519 public key"},
      {"ssh-ed25519 " + ed.substr(0, 40), "sshexec: invalid ssh-ed25519 public key"},
      {"ssh-ed25519 " + ed + std::string("\0x", 2), "sshexec: public key text holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = HostKey::parse(c.text);
    EXPECT_EQ(key.error().message(), c.message);
  }
  // A text whose type name differs from the key its blob holds is not taken
  // for what it claims, whether libssh refuses the blob or takes it.
  const std::string rsa = field(fixture("rsa-2048.pub"), 1);
  const Case claims[] = {
      {"ecdsa-sha2-nistp256 " + ed, "sshexec: invalid ecdsa-sha2-nistp256 public key"},
      {"rsa " + rsa, "sshexec: public key text names \"rsa\" but holds a ssh-rsa key"},
  };
  for (const Case& c : claims) {
    SCOPED_TRACE(c.message);
    auto key = HostKey::parse(c.text);
    // If parse wrongly succeeds, the failure output shows the algorithm the key was taken for.
    EXPECT_EQ(key.error().message(), c.message) << (key ? key->algorithm() : "");
  }
}

}  // namespace
}  // namespace sshexec
