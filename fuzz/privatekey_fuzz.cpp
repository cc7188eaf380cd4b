// libFuzzer target: any private key, with or without the fixtures'
// passphrase, must give a key or an error from the key reader and the
// normaliser, never a crash or a hang, and the two must agree.
//
// Input: one mode byte, then the body. Mode bit 0 asks for the passphrase;
// bits 1-3 pick the PEM label the body is armoured under (the decoded bytes
// are what the mutations should reach), or 7 for the body as text as it
// stands; bit 4 adds legacy encryption headers (AES-128-CBC) whose IV is
// the first 16 body bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/keys/keyimport.h"
#include "sshexec/keys/openssh_key.h"
#include "sshexec/keys/pem.h"

namespace {

// The fixtures' passphrase, so that mutations reach the decrypted contents.
constexpr std::string_view fixturePassphrase = "correct horse battery";

constexpr std::string_view labels[] = {"OPENSSH PRIVATE KEY", "PRIVATE KEY",     "ENCRYPTED PRIVATE KEY",
                                        "RSA PRIVATE KEY",     "EC PRIVATE KEY",  "DSA PRIVATE KEY",
                                        "CERTIFICATE"};

std::string armour(uint8_t mode, std::string_view body) {
  const std::size_t label = (mode >> 1) & 7;
  if (label >= std::size(labels)) return std::string(body);
  sshexec::PemBlock block;
  block.type = std::string(labels[label]);
  if ((mode & 0x10) != 0 && body.size() >= 16) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string iv;
    for (unsigned char c : body.substr(0, 16)) iv += {hex[c >> 4], hex[c & 15]};
    block.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv}};
    body.remove_prefix(16);
  }
  block.bytes = sshexec::SecretBytes(body);
  return std::string(sshexec::encodePemBlock(block).view());
}

// Encrypted OpenSSH keys cost about 4 ms per bcrypt round; counts up to the
// reader's limit are correct but would starve the fuzzer.
bool tooSlow(std::string_view text) {
  auto block = sshexec::decodePemBlock(text);
  if (!block || block->type != sshexec::openSshPemType) return false;
  auto container = sshexec::readOpenSshContainer(block->bytes.span());
  if (!container || !container->encrypted()) return false;
  const auto& options = container->kdfOptions;  // string salt, uint32 rounds
  if (options.size() < 8) return false;
  const std::size_t saltBytes = (std::size_t{options[0]} << 24) | (std::size_t{options[1]} << 16) |
                                (std::size_t{options[2]} << 8) | options[3];
  if (saltBytes > options.size() - 8) return false;
  const auto rounds = options.subspan(4 + saltBytes, 4);
  return rounds[0] != 0 || rounds[1] != 0 || rounds[2] != 0 || rounds[3] > 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text = armour(data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if ((data[0] & 1) == 0) {
    auto normalized = sshexec::NormalizeKey(text, "");
    auto key = sshexec::parseUnencryptedPrivateKey(text);
    // Accepted exactly when the exec path can read it, and then unchanged.
    if (!normalized != !key) std::abort();
    if (normalized && normalized->view() != text) std::abort();
    if (sshexec::isPassphraseMissing(key.error()) !=
        sshexec::errorIs(normalized.error(), sshexec::ErrKeyPassphraseRequired)) {
      std::abort();
    }
    return 0;
  }

  if (tooSlow(text)) return 0;
  auto normalized = sshexec::NormalizeKey(text, fixturePassphrase);
  if (!normalized) return 0;
  // What comes out is a plain key that reads back, and normalises to itself.
  auto key = sshexec::parseUnencryptedPrivateKey(normalized->view());
  if (!key) std::abort();
  auto again = sshexec::NormalizeKey(normalized->view(), "");
  if (!again || again->view() != normalized->view()) std::abort();
  return 0;
}
