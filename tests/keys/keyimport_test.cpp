// Key import and normalisation over key fixtures made by the real tools
// (tests/data/keys/make-fixtures.sh), checked against the real ssh-keygen,
// and the normalize_key branch and process end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/helper/helper.h"
#include "sshexec/helper/helper_testing.h"
#include "sshexec/base/io.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/keys/pem.h"
#include "support/key_material.h"
#include "support/posix.h"
#include "support/scratch_dir.h"

namespace sshexec {
namespace {

using kxtest::derOid;
using kxtest::derSequence;
using kxtest::derTlv;
using kxtest::encryptedPkcs8;
using kxtest::encryptedPkcs8Under;
using kxtest::fixturePassphrase;
using kxtest::keyText;
using kxtest::pemText;

constexpr const char* utf8Passphrase = "pässwörd ünïcode";
constexpr const char* wrongPrefix = "could not decrypt ssh key (wrong passphrase?): ";

// "<type> <base64>" of the fixture's public key.
std::string publicKeyOf(const std::string& name) {
  std::string line = kxtest::readFile(std::string(KX_TEST_DATA_DIR) + "/keys/" + name + ".pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The first two fields of a public key line (drops a comment).
std::string typeAndKey(const std::string& line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

// "<type> <base64>" of a libssh key.
std::string publicKeyOf(const SshKey& key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return "(export failed)";
  SshCString owned(b64);
  return std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + b64;
}

// The fixtures and how each behaves.
struct KeyFixture {
  const char* name;                  // tests/data/keys/<name>.key
  bool encrypted;                    // needs a passphrase
  const char* reencodeError = nullptr;  // the exact answer when the OpenSSH format cannot hold the key
  const char* passphrase = fixturePassphrase;
};

constexpr const char* dsaError = "re-encode ssh key: ssh: unsupported key type DSA";

const std::vector<KeyFixture>& fixtures() {
  static const std::vector<KeyFixture> all = {
      {"openssh-ed25519", false},
      {"openssh-rsa", false},
      {"openssh-ecdsa256", false},
      {"openssh-ecdsa384", false},
      {"openssh-ecdsa521", false},
      {"openssh-dsa", false},
      {"pem-rsa", false},
      {"pem-ecdsa256", false},
      {"pem-dsa", false},
      {"pkcs8-rsa", false},
      {"pkcs8-ecdsa384", false},
      {"openssl-pkcs1-rsa", false},
      {"openssl-sec1-p384", false},
      {"openssl-pkcs8-ed25519", false},
      {"openssh-ed25519-enc-3des-cbc", true},
      {"openssh-ed25519-enc-aes128-cbc", true},
      {"openssh-ed25519-enc-aes192-cbc", true},
      {"openssh-ed25519-enc-aes256-cbc", true},
      {"openssh-ed25519-enc-aes128-ctr", true},
      {"openssh-ed25519-enc-aes192-ctr", true},
      {"openssh-ed25519-enc-aes256-ctr", true},
      {"openssh-ed25519-enc-aes128-gcm", true},
      {"openssh-ed25519-enc-aes256-gcm", true},
      {"openssh-ed25519-enc-chacha20-poly1305", true},
      {"openssh-rsa-enc", true},
      {"openssh-ecdsa256-enc", true},
      {"openssh-ecdsa384-enc", true},
      {"openssh-ecdsa521-enc", true},
      {"openssh-ecdsa256-enc-utf8", true, nullptr, utf8Passphrase},
      {"openssh-dsa-enc", true, dsaError},
      {"pem-rsa-enc", true},
      {"pem-ecdsa256-enc", true},
      {"pem-dsa-enc", true, dsaError},
      {"pkcs8-rsa-enc", true},
      {"pkcs8-ecdsa384-enc", true},
      {"openssl-legacy-rsa-des3", true},
      {"openssl-legacy-p384-aes256", true},
      {"openssl-legacy-p256-compressed-aes128", true},
      {"openssl-legacy-dsa-aes192", true, dsaError},
      {"openssl-legacy-secp256k1-aes128", true, "re-encode ssh key: ssh: unsupported elliptic curve secp256k1"},
      {"openssl-pkcs8-ed25519-enc", true},
      {"openssl-pkcs8-p521-enc", true},
      {"openssl-pkcs8-p256-scrypt-enc", true},
      {"openssl-pkcs8-p256-pbe-sha1-3des-enc", true},
      {"openssl-pkcs8-rsa3prime-enc", true,
       "re-encode ssh key: ssh: RSA keys with more than two primes are not supported"},
  };
  return all;
}

TEST(NormalizeKeyTest, UnencryptedKeyComesBackByteForByte) {
  for (const KeyFixture& f : fixtures()) {
    if (f.encrypted) continue;
    SCOPED_TRACE(f.name);
    const std::string text = keyText(f.name);
    auto out = NormalizeKey(text, "");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->view(), text);
  }
}

TEST(NormalizeKeyTest, EncryptedKeyWithoutPassphraseAsksForOne) {
  for (const KeyFixture& f : fixtures()) {
    if (!f.encrypted) continue;
    SCOPED_TRACE(f.name);
    auto out = NormalizeKey(keyText(f.name), "");
    EXPECT_EQ(out.error().message(), "ssh private key is passphrase-protected; provide the passphrase");
    EXPECT_TRUE(errorIs(out.error(), ErrKeyPassphraseRequired));
    EXPECT_FALSE(out);
  }
}

TEST(NormalizeKeyTest, RightPassphraseGivesUnencryptedOpenSshKeyWithSamePublicKey) {
  kxtest::ScratchDir dir;
  for (const KeyFixture& f : fixtures()) {
    if (!f.encrypted || f.reencodeError) continue;
    SCOPED_TRACE(f.name);
    auto out = NormalizeKey(keyText(f.name), f.passphrase);
    ASSERT_TRUE(out) << out.error().message();
    const std::string text(out->view());

    // PEM armour with base64 lines of 64 characters.
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(all.back(), "-----END OPENSSH PRIVATE KEY-----");
    EXPECT_EQ(text.back(), '\n');
    for (std::size_t i = 1; i + 2 < all.size(); ++i) EXPECT_EQ(all[i].size(), 64u);

    // It is what exec takes, and what normalize_key hands back unchanged.
    auto key = parseUnencryptedPrivateKey(text);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(publicKeyOf(*key), publicKeyOf(f.name));
    auto again = NormalizeKey(text, "");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->view(), text);

    // OpenSSH reads it as the same key, with our comment.
    const std::string file = dir / f.name;
    kxtest::writeFile(file, text, 0600);
    const kxtest::RunResult pub = kxtest::runWithInput({"ssh-keygen", "-y", "-f", file});
    EXPECT_EQ(pub.status, 0);
    EXPECT_EQ(typeAndKey(pub.captured), publicKeyOf(f.name));
    const kxtest::RunResult fingerprint = kxtest::runWithInput({"ssh-keygen", "-l", "-f", file});
    EXPECT_EQ(fingerprint.status, 0);
    EXPECT_NE(fingerprint.captured.find(" quillon ("), std::string::npos) << fingerprint.captured;
  }
}

TEST(NormalizeKeyTest, KeyTheOpenSshFormatCannotHoldIsNotReencoded) {
  for (const KeyFixture& f : fixtures()) {
    if (!f.reencodeError) continue;
    SCOPED_TRACE(f.name);
    auto out = NormalizeKey(keyText(f.name), f.passphrase);
    EXPECT_EQ(out.error().message(), f.reencodeError);
    EXPECT_FALSE(out);
  }
}

TEST(NormalizeKeyTest, WrongPassphraseIsRefused) {
  for (const KeyFixture& f : fixtures()) {
    if (!f.encrypted) continue;
    SCOPED_TRACE(f.name);
    auto out = NormalizeKey(keyText(f.name), "not the passphrase");
    if (std::string_view(f.name).starts_with("openssh-")) {
      EXPECT_EQ(out.error().message(), std::string(wrongPrefix) + "ssh: incorrect passphrase");
    } else {
      EXPECT_TRUE(out.error().message().starts_with(std::string(wrongPrefix) + "ssh: decrypt "))
          << out.error().message();
    }
    EXPECT_FALSE(out);
  }
}

TEST(NormalizeKeyTest, UnencryptedKeyWithPassphraseIsRefused) {
  for (const KeyFixture& f : fixtures()) {
    if (f.encrypted) continue;
    SCOPED_TRACE(f.name);
    auto out = NormalizeKey(keyText(f.name), fixturePassphrase);
    EXPECT_EQ(out.error().message(), std::string(wrongPrefix) + "ssh: key is not passphrase-protected");
    EXPECT_FALSE(out);
  }
}

TEST(NormalizeKeyTest, UnreadableTextIsRefused) {
  const std::string ed25519 = keyText("openssh-ed25519");
  // A key under the armour lines of another label.
  const auto relabel = [](std::string text, const std::string& from, const std::string& to) {
    for (const std::string side : {"BEGIN ", "END "}) {
      const std::string armour = "-----" + side + from + "-----";
      text.replace(text.find(armour), armour.size(), "-----" + side + to + "-----");
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string passphrase;
    std::string want;  // the exact error
  };
  const std::vector<Case> cases = {
      {"empty", "", "", "invalid ssh private key: ssh: no key found"},
      {"no PEM block", "ssh-ed25519 AAAA user@host\n", "", "invalid ssh private key: ssh: no key found"},
      {"no PEM block, passphrase", "just text", fixturePassphrase, std::string(wrongPrefix) + "ssh: no key found"},
      {"certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
       "invalid ssh private key: ssh: unsupported key type \"CERTIFICATE\""},
      {"certificate, passphrase", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", fixturePassphrase,
       std::string(wrongPrefix) + "ssh: unsupported key type \"CERTIFICATE\""},
      {"cut short", ed25519.substr(0, ed25519.size() / 2), "",
       "invalid ssh private key: ssh: PEM block \"OPENSSH PRIVATE KEY\" has no END line"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nAA*A\n-----END PRIVATE KEY-----\n", "",
       "invalid ssh private key: ssh: PEM block \"PRIVATE KEY\": illegal base64 data at input byte 2"},
      {"mismatched END", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "",
       "invalid ssh private key: ssh: PEM block \"PRIVATE KEY\" ends with an END line for \"RSA PRIVATE KEY\""},
      {"garbage DER", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "",
       "invalid ssh private key: ssh: PRIVATE KEY block is not a usable private key"},
      {"curve libssh cannot use", keyText("openssl-sec1-secp256k1"), "",
       "invalid ssh private key: ssh: EC PRIVATE KEY block is not a usable private key"},
      {"EC key under an RSA label", relabel(keyText("pem-ecdsa256"), "EC PRIVATE KEY", "RSA PRIVATE KEY"), "",
       "invalid ssh private key: ssh: RSA PRIVATE KEY block is not a usable private key"},
      {"PKCS #8 EC key under an RSA label", relabel(keyText("pkcs8-ecdsa384"), "PRIVATE KEY", "RSA PRIVATE KEY"),
       "", "invalid ssh private key: ssh: RSA PRIVATE KEY block is not a usable private key"},
      {"passphrase with NUL", keyText("openssh-ed25519-enc-aes256-ctr"), std::string(fixturePassphrase) + '\0' + "x",
       std::string(wrongPrefix) + "ssh: passphrase holds a NUL byte"},
      // OpenSSL would cut it to its buffer size and try the rest.
      {"passphrase too long for OpenSSL", keyText("pem-ecdsa256-enc"), std::string(4096, 'x'),
       std::string(wrongPrefix) + "ssh: passphrase too long for a PEM key"},
      {"passphrase too long for OpenSSL, PKCS #8", keyText("pkcs8-rsa-enc"), std::string(4096, 'x'),
       std::string(wrongPrefix) + "ssh: passphrase too long for a PEM key"},
      {"encrypted legacy PEM without DEK-Info", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n"
       "-----END RSA PRIVATE KEY-----\n", fixturePassphrase,
       std::string(wrongPrefix) + "ssh: encrypted PEM block has no DEK-Info header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NormalizeKey(c.text, c.passphrase);
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_FALSE(out);
  }
}

TEST(NormalizeKeyTest, OnlyTheFirstPemBlockCounts) {
  // libssh on its own would pick the OpenSSH block wherever it stands (and
  // crash on this one); here only the first block is judged and read.
  const std::string plainThenEncrypted =
      "Bag Attributes\n    friendlyName: test\n" + keyText("pem-ecdsa256") +
      keyText("openssh-ed25519-enc-chacha20-poly1305");
  auto out = NormalizeKey(plainThenEncrypted, "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->view(), plainThenEncrypted);
  auto key = parseUnencryptedPrivateKey(plainThenEncrypted);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(publicKeyOf(*key), publicKeyOf("pem-ecdsa256"));

  const std::string encryptedThenPlain = keyText("pem-rsa-enc") + keyText("openssh-ed25519");
  auto none = NormalizeKey(encryptedThenPlain, "");
  EXPECT_TRUE(errorIs(none.error(), ErrKeyPassphraseRequired));
}

TEST(ParseUnencryptedPrivateKeyTest, ReadsPlainKeysAndRefusesEncryptedOnes) {
  ensureSshLibrary();
  for (const KeyFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    auto key = parseUnencryptedPrivateKey(keyText(f.name));
    if (f.encrypted) {
      // AEAD-encrypted OpenSSH keys would crash libssh: reaching this line
      // shows it never saw them.
      EXPECT_TRUE(isPassphraseMissing(key.error()));
      EXPECT_EQ(key.error().message(), "ssh: this private key is passphrase protected");
      EXPECT_FALSE(key);
    } else {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(publicKeyOf(*key), publicKeyOf(f.name));
    }
  }
}

TEST(IsPassphraseMissingTest, RecognisesTheCauseThroughWrapping) {
  EXPECT_TRUE(isPassphraseMissing(ErrPassphraseMissing));
  EXPECT_TRUE(isPassphraseMissing(errorf("sshexec: parse private key for %s: %w", "host", ErrPassphraseMissing)));
  EXPECT_FALSE(isPassphraseMissing(Error::make("ssh: this private key is passphrase protected")));
  EXPECT_FALSE(isPassphraseMissing(Error::make("ssh: no key found")));
  EXPECT_FALSE(isPassphraseMissing(Error()));
}

// Damaged containers, made by changing one field of a fixture.
class DamagedContainerTest : public ::testing::Test {
 protected:
  // The fixture's container bytes, changed by `change`, armoured again.
  static std::string damaged(const std::string& name, const std::function<void(std::string&)>& change) {
    auto block = decodePemBlock(keyText(name));
    if (!block) throw std::runtime_error(name + ": " + block.error().message());
    std::string bytes(block->bytes.view());
    change(bytes);
    block->bytes = SecretBytes(bytes);
    return std::string(encodePemBlock(*block).view());
  }
  // The offset just after the length-prefixed string at `at`.
  static std::size_t skipString(const std::string& b, std::size_t at) {
    const auto u = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
    return at + 4 + ((u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3));
  }
  static void putU32(std::string& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  }
  // Offsets in a container: cipher name 15, then kdf, kdf options, number
  // of keys, public key, private section.
  static std::size_t kdfOptionsAt(const std::string& b) { return skipString(b, skipString(b, 15)); }
  static std::size_t keyCountAt(const std::string& b) { return skipString(b, kdfOptionsAt(b)); }
  static std::size_t privateSectionAt(const std::string& b) { return skipString(b, keyCountAt(b) + 4); }
};

TEST_F(DamagedContainerTest, UnencryptedDamageIsInvalid) {
  // Private section of openssh-ed25519: check words at +4 and +8 (after the
  // length), then type, public key (32), seed || public key (64), comment.
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    std::string want;  // after "invalid ssh private key: "
  };
  const std::vector<Case> cases = {
      {"bad magic", [](std::string& b) { b[0] = 'X'; }, "ssh: malformed OpenSSH key: missing openssh-key-v1 magic"},
      {"two keys", [](std::string& b) { putU32(b, keyCountAt(b), 2); },
       "ssh: OpenSSH key file holds 2 keys, want exactly 1"},
      {"check words differ", [](std::string& b) { b[privateSectionAt(b) + 4] ^= 1; },
       "ssh: malformed OpenSSH key: check words differ"},
      {"wrong padding", [](std::string& b) { b.back() ^= 0x40; }, "ssh: malformed OpenSSH key: wrong padding"},
      {"outer public key differs", [](std::string& b) { b[privateSectionAt(b) - 5] ^= 1; },
       "ssh: malformed OpenSSH key: public key does not match the private key"},
      {"seed does not give the public key",
       [](std::string& b) { b[privateSectionAt(b) + 4 + 8 + 15 + 36 + 4] ^= 1; },
       "ssh: malformed OpenSSH key: private key does not match its public key"},
      {"trailing data", [](std::string& b) { b += std::string(8, '\0'); },
       "ssh: malformed OpenSSH key: trailing data"},
      {"truncated", [](std::string& b) { b.resize(privateSectionAt(b) + 20); },
       "ssh: malformed OpenSSH key: truncated key sections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NormalizeKey(damaged("openssh-ed25519", c.change), "");
    EXPECT_EQ(out.error().message(), "invalid ssh private key: " + c.want);
  }
}

TEST_F(DamagedContainerTest, RsaPartsAreCheckedAgainstEachOther) {
  // The RSA fields after the check words and type: n, e, d, iqmp, p, q.
  // Changing the last byte of d, iqmp or p leaves the public key intact.
  for (int field : {2, 3, 4}) {
    SCOPED_TRACE(field);
    const std::string text = damaged("openssh-rsa", [field](std::string& b) {
      std::size_t at = skipString(b, privateSectionAt(b) + 4 + 8);
      for (int i = 0; i < field; ++i) at = skipString(b, at);
      b[skipString(b, at) - 1] ^= 2;
    });
    auto out = NormalizeKey(text, "");
    EXPECT_EQ(out.error().message(),
              "invalid ssh private key: ssh: malformed OpenSSH key: private key does not match its public key");
  }
}

TEST_F(DamagedContainerTest, EncryptedDamageIsRefusedWithoutHangOrCrash) {
  struct Case {
    const char* name;
    const char* fixture;
    std::function<void(std::string&)> change;
    std::string want;  // after the decrypt prefix
  };
  const std::vector<Case> cases = {
      // A rounds count of 2^32-1 would keep bcrypt_pbkdf busy for months.
      {"absurd KDF rounds", "openssh-ed25519-enc-aes256-ctr",
       [](std::string& b) { putU32(b, skipString(b, kdfOptionsAt(b) + 4), 0xffffffff); },
       "ssh: bcrypt KDF rounds 4294967295 exceed the limit of 1024 for aes256-ctr"},
      // The bound counts rounds times output blocks: two for aes256-ctr, one
      // for aes128-ctr.
      {"KDF rounds just over, two blocks", "openssh-ed25519-enc-aes256-ctr",
       [](std::string& b) { putU32(b, skipString(b, kdfOptionsAt(b) + 4), 1025); },
       "ssh: bcrypt KDF rounds 1025 exceed the limit of 1024 for aes256-ctr"},
      {"KDF rounds just over, one block", "openssh-ed25519-enc-aes128-ctr",
       [](std::string& b) { putU32(b, skipString(b, kdfOptionsAt(b) + 4), 2049); },
       "ssh: bcrypt KDF rounds 2049 exceed the limit of 2048 for aes128-ctr"},
      {"unknown cipher", "openssh-ed25519-enc-aes256-ctr", [](std::string& b) { b[19] = 'x'; },
       "ssh: unsupported OpenSSH cipher \"xes256-ctr\""},
      {"GCM tag damaged", "openssh-ed25519-enc-aes256-gcm", [](std::string& b) { b.back() ^= 1; },
       "ssh: incorrect passphrase"},
      {"Poly1305 tag damaged", "openssh-ed25519-enc-chacha20-poly1305", [](std::string& b) { b.back() ^= 1; },
       "ssh: incorrect passphrase"},
      {"tag missing", "openssh-ed25519-enc-aes256-gcm", [](std::string& b) { b.resize(b.size() - 16); },
       "ssh: malformed OpenSSH key: wrong length of authentication data"},
      {"partial cipher block", "openssh-ed25519-enc-aes256-ctr",
       [](std::string& b) {
         const std::size_t at = privateSectionAt(b);
         putU32(b, at, 7);
         b.resize(at + 4 + 7);
       },
       "ssh: malformed OpenSSH key: private section is not a whole number of cipher blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = damaged(c.fixture, c.change);
    auto out = NormalizeKey(text, fixturePassphrase);
    EXPECT_EQ(out.error().message(), std::string(wrongPrefix) + c.want);
    // Without a passphrase it is still just an encrypted key.
    auto none = NormalizeKey(text, "");
    EXPECT_TRUE(errorIs(none.error(), ErrKeyPassphraseRequired));
  }
}

// Keys whose sizes or key derivation settings ask for hours of work, made
// with OpenSSL's own encoders around hand-built DER. Each must be refused at
// once, without or with a passphrase, whatever PEM label carries it.

// A positive odd number of `bytes` bytes.
std::string derNumber(std::size_t bytes) { return derTlv(0x02, std::string(1, '\0') + std::string(bytes, '\xff')); }
// A PKCS #8 PrivateKeyInfo of a DSA or DH key with a modulus and a private
// number of the given sizes.
std::string ffcPrivateKeyInfo(int nid, std::size_t modulusBytes, std::size_t privateBytes) {
  const std::string params = nid == NID_dsa ? derSequence({derNumber(modulusBytes), derNumber(32), derTlv(0x02, "\x02")})
                                            : derSequence({derNumber(modulusBytes), derTlv(0x02, "\x02")});
  return derSequence({derTlv(0x02, std::string(1, '\0')), derSequence({derOid(nid), params}),
                      derTlv(0x04, derNumber(privateBytes))});
}

// Legacy encryption (Proc-Type and DEK-Info) of any DER under `type`.
std::string legacyEncrypted(const std::string& type, const std::string& der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  const auto i2d = [](const void* x, unsigned char** out) {
    return i2d_PKCS8_PRIV_KEY_INFO(static_cast<const PKCS8_PRIV_KEY_INFO*>(x), out);
  };
  PEM_ASN1_write_bio(i2d, type.c_str(), bio, p8, EVP_aes_128_cbc(),
                     reinterpret_cast<const unsigned char*>(fixturePassphrase), static_cast<int>(strlen(fixturePassphrase)), nullptr,
                     nullptr);
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  std::string pem(text, static_cast<std::size_t>(n));
  BIO_free(bio);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return pem;
}

// scrypt settings as given: OpenSSL's own builder refuses those that ask
// for more memory than it would spend.
X509_ALGOR* scryptUnchecked(uint64_t n, uint64_t r, uint64_t p) {
  X509_ALGOR* alg = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 2, 1, 1);
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  auto* params =
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
  ASN1_INTEGER_set_uint64(params->costParameter, n);
  ASN1_INTEGER_set_uint64(params->blockSize, r);
  ASN1_INTEGER_set_uint64(params->parallelizationParameter, p);
  ASN1_TYPE_free(pbe2->keyfunc->parameter);
  pbe2->keyfunc->parameter = ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), params, nullptr);
  ASN1_TYPE_free(alg->parameter);
  alg->parameter = ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, nullptr);
  SCRYPT_PARAMS_free(params);
  PBE2PARAM_free(pbe2);
  return alg;
}

TEST(NormalizeKeyTest, KeysAskingForUnboundedWorkAreRefused) {
  ensureSshLibrary();
  // Both too large for a DSA key; built as they stand, either would take
  // OpenSSL a modular exponentiation of cubic cost.
  const std::string bigModulus = ffcPrivateKeyInfo(NID_dsa, 1300, 32);
  const std::string bigPrivate = ffcPrivateKeyInfo(NID_dsa, 256, 8192);
  const std::string dsaTooLarge = "ssh: DSA key exceeds the limit of 10000 bits";
  const auto pbkdf2 = [](const EVP_CIPHER* cipher, int iterations, int prf) {
    return encryptedPkcs8Under(PKCS5_pbe2_set_iv(cipher, iterations, nullptr, 0, nullptr, prf));
  };
  const auto scrypt = [](uint64_t n, uint64_t r, uint64_t p) {
    return encryptedPkcs8Under(scryptUnchecked(n, r, p));
  };
  struct Case {
    const char* name;
    std::string text;
    std::string passphrase;
    std::string want;  // the exact error
  };
  const std::vector<Case> cases = {
      {"DSA modulus", pemText("PRIVATE KEY", bigModulus), "", "invalid ssh private key: " + dsaTooLarge},
      {"DSA private number", pemText("PRIVATE KEY", bigPrivate), "", "invalid ssh private key: " + dsaTooLarge},
      // OpenSSL tries every form whatever the label says.
      {"DSA under an RSA label", pemText("RSA PRIVATE KEY", bigPrivate), "", "invalid ssh private key: " + dsaTooLarge},
      {"DH private number", pemText("PRIVATE KEY", ffcPrivateKeyInfo(NID_dhKeyAgreement, 256, 8192)), "",
       "invalid ssh private key: ssh: dhKeyAgreement key exceeds the limit of 10000 bits"},
      {"DSA in encrypted PKCS #8", encryptedPkcs8(bigPrivate, fixturePassphrase), fixturePassphrase, wrongPrefix + dsaTooLarge},
      {"DSA in legacy encryption", legacyEncrypted("DSA PRIVATE KEY", bigPrivate), fixturePassphrase,
       wrongPrefix + dsaTooLarge},
      // PBKDF2 counts iterations times blocks of the derived key: one for
      // a 32-byte key under SHA-256, two under SHA-512/224 (28 bytes).
      {"PBKDF2 just over, one block", pbkdf2(EVP_aes_256_cbc(), (1 << 24) + 1, NID_hmacWithSHA256), fixturePassphrase,
       std::string(wrongPrefix) + "ssh: PBKDF2 work of 16777217 iterations x 1 blocks exceeds the limit of 16777216"},
      {"PBKDF2 just over, two blocks", pbkdf2(EVP_aes_256_cbc(), (1 << 23) + 1, NID_hmacWithSHA512_224), fixturePassphrase,
       std::string(wrongPrefix) + "ssh: PBKDF2 work of 8388609 iterations x 2 blocks exceeds the limit of 16777216"},
      // HMAC-SHA-1 goes unnamed, as the default: two blocks for a 32-byte key.
      {"PBKDF2 default hash", pbkdf2(EVP_aes_256_cbc(), (1 << 23) + 1, NID_hmacWithSHA1), fixturePassphrase,
       std::string(wrongPrefix) + "ssh: PBKDF2 work of 8388609 iterations x 2 blocks exceeds the limit of 16777216"},
      // PKCS #12 with triple DES: two SHA-1 blocks of key, one of IV.
      {"PKCS #12 just over",
       encryptedPkcs8Under(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, (1 << 24) / 3 + 1, nullptr, 0)),
       fixturePassphrase,
       std::string(wrongPrefix) + "ssh: key derivation work of 5592406 iterations x 3 blocks exceeds the limit of 16777216"},
      {"scrypt work", scrypt(1 << 14, 8, 1 << 8), fixturePassphrase,
       std::string(wrongPrefix) + "ssh: scrypt work N*r*p exceeds the limit of 16777216"},
      {"scrypt memory just over", scrypt(1 << 14, 16, 1), fixturePassphrase,
       std::string(wrongPrefix) + "ssh: scrypt memory of 33560576 bytes exceeds the limit of 33554432"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = NormalizeKey(c.text, c.passphrase);
    EXPECT_EQ(out.error().message(), c.want);
    EXPECT_FALSE(out);
  }
}

// `fixture` (unencrypted) as an encrypted PKCS #8 key under the key
// derivation `pbe` (taken over).
std::string encryptedPkcs8Of(const std::string& fixture, X509_ALGOR* pbe) {
  const std::string text = keyText(fixture);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  PKCS8_PRIV_KEY_INFO* p8 = key ? EVP_PKEY2PKCS8(key) : nullptr;
  X509_SIG* sig = p8 && pbe ? PKCS8_set0_pbe(fixturePassphrase, static_cast<int>(strlen(fixturePassphrase)), p8, pbe) : nullptr;
  EXPECT_NE(sig, nullptr);
  if (!sig) X509_ALGOR_free(pbe);
  unsigned char* out = nullptr;
  const int n = sig ? i2d_X509_SIG(sig, &out) : 0;
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_free(out);
  X509_SIG_free(sig);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(key);
  BIO_free(bio);
  return pemText("ENCRYPTED PRIVATE KEY", der);
}

TEST(NormalizeKeyTest, OrdinaryKeyDerivationSettingsStayAccepted) {
  ensureSshLibrary();
  kxtest::ScratchDir dir;
  // What ssh-keygen writes by default (aes256-ctr, 16 rounds) and with -a 100.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const char* rounds : {"16", "100"}) {
    const std::string file = dir / (std::string("rounds-") + rounds);
    const kxtest::RunResult made =
        kxtest::runWithInput({"ssh-keygen", "-q", "-t", "ed25519", "-a", rounds, "-N", fixturePassphrase, "-C", "", "-f", file});
    ASSERT_EQ(made.status, 0);
    keys.emplace_back(std::string("ssh-keygen -a ") + rounds, kxtest::readFile(file));
  }
  // OpenSSL's defaults: PBKDF2 with HMAC-SHA-256 and 2048 iterations,
  // scrypt with N = 2^14, r = 8, p = 1; PKCS #12 triple DES with 2048.
  keys.emplace_back("PBKDF2 defaults",
                    encryptedPkcs8Of("pkcs8-ecdsa384", PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 0, nullptr,
                                                                         NID_hmacWithSHA256)));
  keys.emplace_back("scrypt defaults", encryptedPkcs8Of("pkcs8-ecdsa384", PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr,
                                                                                               0, nullptr, 1 << 14, 8, 1)));
  keys.emplace_back("PKCS #12 defaults",
                    encryptedPkcs8Of("pkcs8-ecdsa384", PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048,
                                                                     nullptr, 0)));
  // Just under the memory bound (31.5 MiB): OpenSSL runs what the bound
  // lets through.
  keys.emplace_back("scrypt memory just under",
                    encryptedPkcs8Of("pkcs8-ecdsa384", PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                                             1 << 14, 15, 1)));
  for (const auto& [name, text] : keys) {
    SCOPED_TRACE(name);
    auto out = NormalizeKey(text, fixturePassphrase);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->view().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  }
}

// The normalize_key branch through RunHelper.
std::string runHelper(const std::string& request) {
  StringSource in(request);
  StringSink out;
  EXPECT_FALSE(RunHelper(in, out));
  return out.bytes;
}

std::string responseLine(const std::string& tail) {
  return R"({"stdout":"","stderr":"","exitCode":0,"bytesOut":0,"durationMs":0,"hostKeyFp":"","newHostKey":false,)" +
         tail + "}\n";
}

// A successful answer up to the opening quote of normalizedKeyB64.
std::string successPrefix() {
  const std::string line = responseLine(R"("normalizedKeyB64":")");
  return line.substr(0, line.size() - 2);
}

TEST(NormalizeKeyBranchTest, MissingOrUndecodableKeyGetsTheMissingKeyAnswer) {
  for (const char* request : {
           R"({"op":"normalize_key"})",
           R"({"op":"normalize_key","privateKeyB64":""})",
           R"({"op":"normalize_key","privateKeyB64":"!!!!"})",
           R"({"op":"normalize_key","privateKeyB64":"QUJD="})",
           R"({"op":"normalize_key","privateKeyB64":"\r\n","passphrase":"x"})",
       }) {
    SCOPED_TRACE(request);
    EXPECT_EQ(runHelper(request), responseLine(R"("error":"kx-ssh: missing/invalid private key","errorKind":"key_missing")"));
  }
}

TEST(NormalizeKeyBranchTest, AnswersCarryTheKeyOrTheError) {
  const std::string plain = base64Encode(keyText("openssh-ecdsa256"));
  EXPECT_EQ(runHelper(R"({"op":"normalize_key","privateKeyB64":")" + plain + "\"}"),
            responseLine(R"("normalizedKeyB64":")" + plain + "\""));

  const std::string encrypted = base64Encode(keyText("pem-ecdsa256-enc"));
  EXPECT_EQ(runHelper(R"({"op":"normalize_key","privateKeyB64":")" + encrypted + "\"}"),
            responseLine(R"("error":"ssh private key is passphrase-protected; provide the passphrase",)"
                         R"("errorKind":"key_passphrase_required")"));
  EXPECT_EQ(runHelper(R"({"op":"normalize_key","privateKeyB64":")" + encrypted + R"(","passphrase":"nope"})"),
            responseLine(R"("error":"could not decrypt ssh key (wrong passphrase?): ssh: decrypt EC PRIVATE KEY block: bad decrypt",)"
                         R"("errorKind":"key_passphrase_wrong")"));

  const std::string line = runHelper(R"({"op":"normalize_key","privateKeyB64":")" + encrypted +
                                     R"(","passphrase":")" + fixturePassphrase + "\"}");
  ASSERT_TRUE(line.starts_with(successPrefix())) << line;
  ASSERT_TRUE(line.ends_with("\"}\n")) << line;
  const std::string b64 = line.substr(successPrefix().size(), line.size() - successPrefix().size() - 3);
  std::string text;
  ASSERT_FALSE(base64Decode(b64, text));
  EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  auto key = parseUnencryptedPrivateKey(text);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(publicKeyOf(*key), publicKeyOf("pem-ecdsa256-enc"));
}

// A sink that records what the decoded key buffer held when the response
// was written.
class WitnessSink final : public ByteSink {
 public:
  explicit WitnessSink(std::shared_ptr<SecretBytes> decoded) : decoded_(std::move(decoded)) {}
  ErrorOr<std::size_t> write(std::string_view data) override {
    heldAtWrite = std::string(decoded_->view());
    return data.size();
  }
  std::string heldAtWrite;

 private:
  std::shared_ptr<SecretBytes> decoded_;
};

TEST(NormalizeKeyBranchTest, DecodedKeyIsZeroedAfterTheResponse) {
  struct Case {
    const char* fixture;
    const char* passphrase;
  };
  for (const Case& c : {Case{"openssh-ed25519", ""}, Case{"openssh-ed25519-enc-aes128-gcm", fixturePassphrase},
                        Case{"pem-rsa-enc", "wrong"}, Case{"pem-rsa-enc", ""}}) {
    SCOPED_TRACE(std::string(c.fixture) + " / " + c.passphrase);
    const std::string text = keyText(c.fixture);
    HelperRequest req;
    req.Op = "normalize_key";
    req.PrivateKeyB64 = base64Encode(text);
    req.Passphrase = c.passphrase;
    auto decoded = std::make_shared<SecretBytes>();
    WitnessSink sink(decoded);
    Cleanups cleanups;
    EXPECT_FALSE(handleNormalizeKey(req, sink, cleanups, decoded));
    EXPECT_EQ(sink.heldAtWrite, text);  // still whole while the response is written
    cleanups.runAll();
    ASSERT_EQ(decoded->size(), text.size());
    EXPECT_EQ(decoded->view(), std::string(text.size(), '\0'));
  }
}

// Runs kx-ssh as a session leader whose controlling terminal, and standard
// input, is a pseudo-terminal. The request is typed as one line and ended
// with ^D; then `typedAfter` is typed as a further line, which stays queued
// on standard input unless something reads it.
struct TerminalRun {
  bool finished = false;     // answered and exited within the time limit
  std::string response;      // standard output
  std::string shownOnTerminal;
  std::string leftOnInput;   // what was still queued after the exit
};

TerminalRun runOnTerminal(const std::string& request, const std::string& typedAfter) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  const std::string slaveName = ptsname(master);
  const int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  tcgetattr(slave, &mode);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);  // any output is then the child's own
  tcsetattr(slave, TCSANOW, &mode);
  int out[2];
  if (slave < 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe or terminal failed";
    return run;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int tty = open(slaveName.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(tty, 0);
    dup2(out[1], 1);
    dup2(devnull, 2);
    execl(KX_BINARY, KX_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const std::string typed = request + "\n\x04" + typedAfter + "\n";
  EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

  // Bounded wait for the answer: a process stuck at a prompt fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) eof = true;
    else run.response.append(buf, static_cast<std::size_t>(n));
  }
  if (!eof) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.finished = eof && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  close(out[0]);

  fcntl(master, F_SETFL, O_NONBLOCK);
  fcntl(slave, F_SETFL, O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) run.shownOnTerminal.append(buf, static_cast<std::size_t>(n));
  for (ssize_t n; (n = read(slave, buf, sizeof buf)) > 0;) run.leftOnInput.append(buf, static_cast<std::size_t>(n));
  close(slave);
  close(master);
  return run;
}

TEST(NormalizeKeyProcessTest, IgnoresOpenSslConfiguration) {
  // A configuration that leaves OpenSSL with no algorithms at all: read, it
  // would make every decryption fail.
  kxtest::ScratchDir dir;
  const std::string config = dir / "openssl.cnf";
  kxtest::writeFile(config,
                    "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n[null]\nactivate = 1\n");
  for (const char* fixture : {"openssh-ed25519-enc-aes256-ctr", "openssl-legacy-p384-aes256", "pkcs8-rsa-enc"}) {
    SCOPED_TRACE(fixture);
    const std::string request = R"({"op":"normalize_key","privateKeyB64":")" + base64Encode(keyText(fixture)) +
                                R"(","passphrase":")" + fixturePassphrase + "\"}";
    const kxtest::RunResult run = kxtest::runWithInput({KX_BINARY}, request, {"OPENSSL_CONF=" + config});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.captured.starts_with(successPrefix())) << run.captured;
  }
}

TEST(NormalizeKeyProcessTest, EncryptedPemKeyNeverPromptsNorReadsInput) {
  // The right passphrase waits on standard input, which is also the
  // controlling terminal: had anything prompted for it, the key would have
  // been decrypted and the line consumed.
  for (const char* fixture : {"pem-rsa-enc", "openssl-legacy-p384-aes256", "pkcs8-ecdsa384-enc"}) {
    SCOPED_TRACE(fixture);
    const std::string request =
        R"({"op":"normalize_key","privateKeyB64":")" + base64Encode(keyText(fixture)) + "\"}";
    const TerminalRun run = runOnTerminal(request, fixturePassphrase);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.response,
              responseLine(R"("error":"ssh private key is passphrase-protected; provide the passphrase",)"
                         R"("errorKind":"key_passphrase_required")"));
    EXPECT_EQ(run.shownOnTerminal, "");
    EXPECT_EQ(run.leftOnInput, std::string(fixturePassphrase) + "\n");
  }
}

}  // namespace
}  // namespace sshexec
