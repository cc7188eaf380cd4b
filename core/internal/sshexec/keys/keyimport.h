// Private keys as users hand them in: telling encrypted keys from plain ones,
// turning plain key text into a libssh key without any chance of a
// passphrase prompt, and normalising a key for passphrase-free use (checked
// and handed back as it came, or decrypted and re-encoded as an unencrypted
// OpenSSH key). Thread-safe; key material lives in self-wiping buffers.
#pragma once

#include <cstdint>
#include <string_view>

#include "sshexec/base/errors.h"
#include "sshexec/keys/keycheck.h"  // maxFfcKeyBits
#include "sshexec/base/secret.h"
#include "sshexec/base/sshlib.h"

namespace sshexec {

// What NormalizeKey answers for an encrypted key without a passphrase,
// unwrapped, so that the host application can recognise it and ask the user.
inline const Error ErrKeyPassphraseRequired =
    Error::make("ssh private key is passphrase-protected; provide the passphrase");

// The key reader's own passphrase-missing error: parseUnencryptedPrivateKey
// fails with it (unwrapped) for every encrypted key.
inline const Error ErrPassphraseMissing = Error::make("ssh: this private key is passphrase protected");

// Marks a key that cannot be used: NormalizeKey attaches it to every failure
// but ErrKeyPassphraseRequired, and so does the exec path where it parses a
// key. What is known more precisely (ErrPassphraseMissing,
// ErrIncorrectPassphrase, ErrKeyNotEncrypted) stays recognisable inside.
inline const Error ErrKeyInvalid = Error::make("ssh: unusable private key");

// The comment written into every re-encoded key.
inline constexpr std::string_view normalizedKeyComment = "quillon";

// Bounds on the work an encrypted PKCS #8 key may ask of its key derivation
// before OpenSSL runs it, each set so that the worst input they admit costs
// at most about 10 s of CPU (bench/normalize_key_bench --bounds measures
// it); tools write a few thousand iterations and scrypt work of 2^14 to
// 2^17, while a damaged or hostile count would hold the helper for hours.
//  - PBKDF2: iterations times the blocks of the derived key (the cipher's
//    key length over the HMAC's output length, rounded up). The slowest
//    HMACs OpenSSL offers here (the SHA-512 family) take about 0.46 us per
//    iteration and block.
//  - PKCS #5 v1 and PKCS #12 schemes: iterations times the hash outputs
//    derived (PKCS #12: one chain per block of key and of IV), about
//    0.08 us each with SHA-1. Left at 2^24, as a PKCS #5 v1 hash costs four
//    times as much should a provider ever offer its DES and RC2 ciphers.
//  - scrypt: N * r * p (about 0.27 us each), and the memory it takes,
//    128 * r * (N + 2) + 128 * r * p bytes, up to OpenSSL's own limit.
inline constexpr uint64_t maxPbkdf2Work = uint64_t{1} << 24;
inline constexpr uint64_t maxPbeWork = uint64_t{1} << 24;
inline constexpr uint64_t maxScryptWork = uint64_t{1} << 24;
inline constexpr uint64_t maxScryptMemory = uint64_t{32} << 20;

// True when `err` or any cause in its chain is ErrPassphraseMissing.
bool isPassphraseMissing(const Error& err) noexcept;

// Parses an unencrypted private key into a libssh key. Encrypted keys are refused with an error for which
// isPassphraseMissing() holds, before libssh sees them; libssh never prompts and never reads stdin.
// Reads the first PEM block of `pem` (PKCS #1 RSA, SEC 1 EC, DSA, PKCS #8 or
// openssh-key-v1) and hands libssh that block alone; other text is ignored.
// Every key is judged by checkPrivateKey before it is handed out, as are
// keys that NormalizeKey decrypts. Failures are "ssh: ..." texts of this
// reader.
ErrorOr<SshKey> parseUnencryptedPrivateKey(std::string_view pem);

// Without a passphrase: checks that `raw` parses as an unencrypted key and
// returns it byte for byte; an encrypted key gives exactly
// ErrKeyPassphraseRequired, anything else "invalid ssh private key: %w".
// With a passphrase (which must hold no NUL byte): decrypts an encrypted
// key (openssh-key-v1, legacy PEM with Proc-Type and DEK-Info, or PKCS #8
// "ENCRYPTED PRIVATE KEY") and returns it as an unencrypted OpenSSH key with
// the comment normalizedKeyComment. A plain key (ErrKeyNotEncrypted among
// the causes), a wrong passphrase (ErrIncorrectPassphrase) or an unreadable
// key give "could not decrypt ssh key (wrong passphrase?): %w"; a
// key type the OpenSSH format cannot hold here (DSA, other curves) gives
// "re-encode ssh key: %w".
ErrorOr<SecretBytes> NormalizeKey(std::string_view raw, std::string_view passphrase);

}  // namespace sshexec
