// The openssh-key-v1 private key container ("OPENSSH PRIVATE KEY"): reading
// it, plain or encrypted (bcrypt_pbkdf with the ciphers OpenSSH writes), into
// an OpenSSL key, and writing an unencrypted one from an OpenSSL key.
// Decrypted bytes live only in self-wiping buffers. Thread-safe: no state.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/base/ossl.h"
#include "sshexec/base/secret.h"

namespace sshexec {

// The passphrase does not open the key. This reader returns it as it is;
// the other readers of encrypted keys (legacy PEM, PKCS #8) attach it as a
// marker to their own decryption failures.
inline const Error ErrIncorrectPassphrase = Error::make("ssh: incorrect passphrase");

// A passphrase was given for a key that is not encrypted; returned as it is
// by every reader of keys.
inline const Error ErrKeyNotEncrypted = Error::make("ssh: key is not passphrase-protected");

// The PEM label of the container.
inline constexpr std::string_view openSshPemType = "OPENSSH PRIVATE KEY";

// The most work an encrypted container may ask of bcrypt_pbkdf: rounds times
// the 32-byte output blocks of key and IV the cipher needs (one, or two for
// aes192, aes256 and chacha20-poly1305). Each round of a block costs about
// 3.5 ms of CPU, so the worst container admitted costs about 7 s of CPU
// (bench/normalize_key_bench --bounds measures it). That is 1024 rounds for
// aes256-ctr, ssh-keygen's cipher, 64 times its default of 16 rounds; a
// damaged or hostile count of up to 2^32 would hold the helper for months.
inline constexpr uint64_t maxBcryptWork = 2048;
inline constexpr std::size_t bcryptBlockBytes = 32;

// The outer fields of a container: views into the bytes it was read from,
// which must outlive it.
struct OpenSshContainer {
  std::string_view cipherName;
  std::string_view kdfName;
  std::span<const unsigned char> kdfOptions;
  std::span<const unsigned char> publicKey;       // wire encoding of the public key
  std::span<const unsigned char> privateSection;  // as stored, encrypted or plain
  std::span<const unsigned char> trailer;         // bytes after it (an AEAD tag)

  bool encrypted() const noexcept { return cipherName != "none"; }
};

// Reads the outer fields from the container's bytes (the decoded PEM body):
// the magic, exactly one key, and nothing that needs the passphrase.
ErrorOr<OpenSshContainer> readOpenSshContainer(std::span<const unsigned char> bytes);

// Opens the private section and returns the key it holds. An encrypted
// container needs its non-empty `passphrase`; a plain one takes none and
// refuses one (ErrKeyNotEncrypted). Checks the check
// words, the padding, that the private key matches the container's public
// key, and the key itself with checkPrivateKey ("ssh: malformed OpenSSH key:
// %w"). A wrong passphrase fails with ErrIncorrectPassphrase.
ErrorOr<EvpKey> openOpenSshContainer(const OpenSshContainer& container, std::string_view passphrase);

// Writes `key` as an unencrypted container (cipher and KDF "none", random
// check words, padding 1, 2, 3, ...) with `comment`, in PEM armour. Takes
// RSA with two primes, ECDSA on P-256, P-384 and P-521, and Ed25519; other
// keys fail with "ssh: unsupported key type ...".
ErrorOr<SecretBytes> marshalOpenSshPrivateKey(const EVP_PKEY* key, std::string_view comment);

}  // namespace sshexec
