// What an attacker finds in the helper's memory once its work is done: the
// real binary runs under gdb to its final exit_group, gdb writes its whole
// image to a core file, and the image is searched for the passphrase and for
// every 16-byte piece of the decrypted key's secret parts (in both byte
// orders, since big numbers sit in memory least significant word first). Keys
// are made for each run by ssh-keygen; the secret parts come from a plain copy
// of each key.
//
// The helper makes itself non-dumpable, so only a tracer holding
// CAP_SYS_PTRACE can read its memory (gdb starts it, yet the kernel checks
// the capability on every read): without that capability, without gdb, or
// in a sanitizer build, the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <set>
#include <unordered_map>
#include <vector>

#include "sshexec/codec/base64.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/keys/pem.h"
#include "support/posix.h"
#include "support/scratch_dir.h"

namespace {

// Long enough to have several 16-byte pieces, and found nowhere else.
constexpr const char* fixturePassphrase = "memory-image-pass-Zq8Kx3";
constexpr std::size_t pieceBytes = 16;

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// CAP_SYS_PTRACE (bit 19) in this process's effective set.
bool mayTraceNonDumpable() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 19) & 1;
  }
  return false;
}

// A sanitizer that brings its own allocator (address, thread, memory) keeps
// the executable's wiping allocators out, and maps more shadow memory than a
// core file can hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KX_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef KX_SANITIZER_ALLOCATOR
#define KX_SANITIZER_ALLOCATOR 0
#endif
constexpr bool sanitizedBuild = KX_SANITIZER_ALLOCATOR;

// Why the image cannot be taken here; empty when it can.
std::string whyNoImage() {
  if (sanitizedBuild) return "a sanitizer build keeps the sanitizer's allocator, which does not wipe";
  if (!onPath("gdb")) return "gdb is not installed";
  if (!mayTraceNonDumpable()) return "reading a non-dumpable process needs CAP_SYS_PTRACE";
  return "";
}

#define SKIP_WITHOUT_IMAGE()                                                  \
  do {                                                                        \
    if (const std::string why = whyNoImage(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// Runs `argv`, waits for its end, returns its exit status (-1 when it did
// not exit normally). Standard output goes to `outPath` when given.
int run(const std::vector<std::string>& argv, const std::string& outPath = "") {
  const int out = outPath.empty() ? -1 : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = kxtest::spawnProgram(argv, {}, -1, out);
  if (out >= 0) ::close(out);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one run of the helper under gdb left behind.
struct Image {
  std::string core;      // the memory image at the final exit_group
  std::string gdbLog;    // gdb's own output, with the printed probes
  std::string response;  // what the helper wrote on standard output
};

// Runs the helper (`binary`) on `request` under gdb, stops it at
// exit_group, writes the core and then asks the stopped process for its
// dumpable flag and its core file limits ($1, $3 and $4 in the log).
Image runToExit(const kxtest::ScratchDir& dir, const std::string& request, const std::string& binary = KX_BINARY) {
  const std::string requestPath = dir / "request.json";
  const std::string responsePath = dir / "response.json";
  const std::string corePath = dir / "helper.core";
  kxtest::writeFile(requestPath, request);
  const int status = run({"gdb", "-batch", "-nx", "-q", "-ex", "catch syscall exit_group", "-ex",
                          "run < " + requestPath + " > " + responsePath, "-ex", "gcore " + corePath, "-ex",
                          "p (int)prctl(3, 0, 0, 0, 0)", "-ex", "set $lim = (long*)malloc(16)", "-ex",
                          "p (int)getrlimit(4, $lim)", "-ex", "p $lim[0]", "-ex", "p $lim[1]", "-ex", "kill",
                          binary},
                         dir / "gdb.log");
  EXPECT_EQ(status, 0) << "gdb failed";
  Image image{kxtest::readFile(corePath), kxtest::readFile(dir / "gdb.log"), kxtest::readFile(responsePath)};
  std::remove(corePath.c_str());
  EXPECT_NE(image.gdbLog.find("Catchpoint 1 (call to syscall exit_group)"), std::string::npos) << image.gdbLog;
  EXPECT_FALSE(image.core.empty()) << "no core written:\n" << image.gdbLog;
  return image;
}

// A named secret; every 16-byte piece of it is searched for.
struct Secret {
  std::string name;
  std::string bytes;
};

std::string bnBytes(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The secret parts of a key, each in both byte orders.
std::vector<Secret> secretParts(EVP_PKEY* key) {
  std::vector<std::pair<std::string, std::string>> parts;
  if (EVP_PKEY_is_a(key, "ED25519")) {
    std::string seed(32, '\0');
    std::size_t size = seed.size();
    EXPECT_EQ(EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed.data()), &size), 1);
    parts.emplace_back("seed", seed);
  } else {
    const std::vector<const char*> names =
        EVP_PKEY_is_a(key, "RSA")
            ? std::vector<const char*>{OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
                                       OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}
            : std::vector<const char*>{OSSL_PKEY_PARAM_PRIV_KEY};
    for (const char* name : names) {
      BIGNUM* bn = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
      if (bn) parts.emplace_back(name, bnBytes(bn));
      BN_clear_free(bn);
    }
  }
  std::vector<Secret> secrets;
  for (auto& [name, bytes] : parts) {
    EXPECT_GE(bytes.size(), pieceBytes) << name;
    secrets.push_back({name + " (big-endian)", bytes});
    std::reverse(bytes.begin(), bytes.end());
    secrets.push_back({name + " (little-endian)", bytes});
  }
  return secrets;
}

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// Reads an unencrypted key file in OpenSSH, PEM or PKCS #8 form.
Key readPlainKey(const std::string& text) {
  auto block = sshexec::decodePemBlock(text);
  if (!block) {
    ADD_FAILURE() << block.error().message();
    return nullptr;
  }
  if (block->type == sshexec::openSshPemType) {
    auto container = sshexec::readOpenSshContainer(block->bytes.span());
    if (!container) {
      ADD_FAILURE() << container.error().message();
      return nullptr;
    }
    auto key = sshexec::openOpenSshContainer(*container, {});
    if (!key) {
      ADD_FAILURE() << key.error().message();
      return nullptr;
    }
    return Key(key->release());
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                      BIO_free);
  const auto noPassphrase = [](char*, int, int, void*) { return -1; };
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  EXPECT_TRUE(key) << "openssl cannot read the plain key";
  return key;
}

// The copies of secrets that the image holds in part or whole, one line per
// secret: "<name>: copies N (image offsets ...)". A copy is counted once
// however many of its 16-byte pieces are found.
std::vector<std::string> findPieces(const std::string& image, const std::vector<Secret>& secrets) {
  std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> pieces;  // secret index, offset
  // A filter on the first four bytes keeps the scan of a large image fast.
  std::vector<bool> mayStart(1u << 20);
  const auto slot = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return (v * 2654435761u) >> 12;
  };
  for (std::size_t s = 0; s < secrets.size(); ++s) {
    const std::string& bytes = secrets[s].bytes;
    for (std::size_t i = 0; i + pieceBytes <= bytes.size(); ++i) {
      pieces.emplace(std::string_view(bytes).substr(i, pieceBytes), std::make_pair(s, i));
      mayStart[slot(bytes.data() + i)] = true;
    }
  }
  std::vector<std::set<std::ptrdiff_t>> copies(secrets.size());  // where each copy would start
  for (std::size_t at = 0; at + pieceBytes <= image.size(); ++at) {
    if (!mayStart[slot(image.data() + at)]) continue;
    const auto hit = pieces.find(std::string_view(image).substr(at, pieceBytes));
    if (hit != pieces.end()) {
      copies[hit->second.first].insert(static_cast<std::ptrdiff_t>(at) -
                                       static_cast<std::ptrdiff_t>(hit->second.second));
    }
  }
  std::vector<std::string> found;
  for (std::size_t s = 0; s < secrets.size(); ++s) {
    if (copies[s].empty()) continue;
    std::string line = secrets[s].name + ": copies " + std::to_string(copies[s].size()) + " (image offsets";
    for (const std::ptrdiff_t start : copies[s]) line += " " + std::to_string(start);
    found.push_back(line + ")");
  }
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

std::string normalizeRequest(const std::string& keyText) {
  return R"({"op":"normalize_key","passphrase":")" + std::string(fixturePassphrase) + R"(","privateKeyB64":")" +
         sshexec::base64Encode(keyText) + "\"}";
}

// A key type and form for normalize_key.
struct KeyCase {
  const char* name;
  std::vector<std::string> keygen;  // ssh-keygen options making the plain key
  std::vector<std::string> format;  // ssh-keygen options keeping its form when encrypting it
};

// Makes the key of `c`, encrypts it, has `binary` decrypt it with
// normalize_key, and searches the image left at its exit for the passphrase
// and the key's secret parts.
void expectCleanImageAfterNormalizeKey(const KeyCase& c, const std::string& binary) {
  SCOPED_TRACE(c.name);
  kxtest::ScratchDir dir;
  const std::string plain = dir / "plain.key";
  const std::string encrypted = dir / "encrypted.key";
  std::vector<std::string> keygen = {"ssh-keygen", "-q", "-N", "", "-C", "memory-image", "-f", plain};
  keygen.insert(keygen.end(), c.keygen.begin(), c.keygen.end());
  ASSERT_EQ(run(keygen), 0);
  kxtest::writeFile(encrypted, kxtest::readFile(plain));
  std::vector<std::string> protect = {"ssh-keygen", "-q", "-p", "-a", "2", "-P", "", "-N", fixturePassphrase, "-f",
                                      encrypted};
  protect.insert(protect.end(), c.format.begin(), c.format.end());
  ASSERT_EQ(run(protect), 0);
  const std::string encryptedText = kxtest::readFile(encrypted);
  ASSERT_NE(encryptedText, kxtest::readFile(plain));

  const Key key = readPlainKey(kxtest::readFile(plain));
  ASSERT_TRUE(key);
  std::vector<Secret> secrets = secretParts(key.get());
  secrets.push_back({"passphrase", fixturePassphrase});

  const Image image = runToExit(dir, normalizeRequest(encryptedText), binary);
  ASSERT_NE(image.response.find("\"normalizedKeyB64\":"), std::string::npos) << image.response;
  const std::vector<std::string> found = findPieces(image.core, secrets);
  EXPECT_TRUE(found.empty()) << "secret pieces in the memory image:\n" << joined(found);
}

TEST(MemoryImage, HoldsNoPassphraseOrKeyPieceAfterNormalizeKey) {
  SKIP_WITHOUT_IMAGE();
  const std::vector<KeyCase> cases = {
      {"OpenSSH Ed25519", {"-t", "ed25519"}, {}},
      {"OpenSSH RSA", {"-t", "rsa", "-b", "2048"}, {}},
      {"legacy PEM RSA", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, {"-m", "PEM"}},
      {"PKCS #8 ECDSA P-256", {"-t", "ecdsa", "-b", "256", "-m", "PKCS8"}, {"-m", "PKCS8"}},
  };
  for (const KeyCase& c : cases) expectCleanImageAfterNormalizeKey(c, KX_BINARY);
}

// The same with the wiping allocators held on the fallback they take when
// their start-up checks fail (a malloc other than glibc's, or a chunk header
// other than assumed): every block wiped whole, then freed through the free
// the loader resolves.
TEST(MemoryImage, FallbackWipingHoldsNoPassphraseOrKeyPiece) {
  SKIP_WITHOUT_IMAGE();
#ifndef KX_EVERY_BLOCK_BINARY
  GTEST_SKIP() << "built without the fallback helper (KX_NO_WIPE_ON_FREE)";
#else
  const std::vector<KeyCase> cases = {
      {"OpenSSH Ed25519", {"-t", "ed25519"}, {}},
      {"legacy PEM RSA", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, {"-m", "PEM"}},
  };
  for (const KeyCase& c : cases) expectCleanImageAfterNormalizeKey(c, KX_EVERY_BLOCK_BINARY);
#endif
}

TEST(MemoryImage, HoldsNoPassphraseAfterMalformedRequest) {
  SKIP_WITHOUT_IMAGE();
  const std::string pass = fixturePassphrase;
  const std::vector<std::pair<const char*, std::string>> requests = {
      {"control character in the passphrase", R"({"op":"normalize_key","passphrase":")" + pass + "\t\"}"},
      {"invalid UTF-8 in the passphrase", R"({"op":"normalize_key","passphrase":")" + pass + "\xff\"}"},
      {"syntax error after the passphrase", R"({"op":"normalize_key","passphrase":")" + pass + R"(","x":tru})"},
      {"request cut inside the passphrase", R"({"op":"normalize_key","passphrase":")" + pass},
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    kxtest::ScratchDir dir;
    const Image image = runToExit(dir, request);
    ASSERT_NE(image.response.find("\"error\":\"kx-ssh: bad request: "), std::string::npos) << image.response;
    const std::vector<std::string> found = findPieces(image.core, {{"passphrase", pass}});
    EXPECT_TRUE(found.empty()) << "passphrase pieces in the memory image:\n" << joined(found);
  }
}

// The core file limit is 0 (soft and hard), and the process is not
// dumpable: processes of the same user can neither attach to it nor read
// its memory.
TEST(MemoryImage, HelperIsNotDumpableAndWritesNoCoreFile) {
  SKIP_WITHOUT_IMAGE();
  kxtest::ScratchDir dir;
  const Image image = runToExit(dir, R"({"op":"normalize_key"})");
  EXPECT_NE(image.gdbLog.find("$1 = 0\n"), std::string::npos) << "PR_GET_DUMPABLE:\n" << image.gdbLog;
  EXPECT_NE(image.gdbLog.find("$3 = 0\n$4 = 0\n"), std::string::npos) << "RLIMIT_CORE:\n" << image.gdbLog;
}

}  // namespace
