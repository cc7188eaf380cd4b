// The one consistency check every private key passes before anything signs
// with it or hands it out, whatever form it came in (OpenSSH, PKCS #1,
// SEC 1, DSA or PKCS #8; plain or decrypted): its parts must fit each other
// and be of a size SSH can use. Only cheap arithmetic, no primality tests.
// Thread-safe: no state.
#pragma once

#include <openssl/evp.h>

#include "sshexec/base/errors.h"

namespace sshexec {

// The sizes an RSA modulus may have: OpenSSH still accepts 1024 bits (so old
// keys keep working) and reads no number above 16384 bits.
inline constexpr int minRsaKeyBits = 1024;
inline constexpr int maxRsaKeyBits = 16384;

// The largest modulus, and private number, of a DSA or DH key: deriving or
// checking the public number costs a modular exponentiation whose cost grows
// with the cube of their size. OpenSSL signs with no larger key.
inline constexpr int maxFfcKeyBits = 10000;

// The smallest DSA modulus (the size OpenSSH makes), and the only size of
// the subgroup order an "ssh-dss" signature (two 160-bit numbers) can carry.
inline constexpr int minDsaKeyBits = 1024;
inline constexpr int dsaSubgroupBits = 160;

// Checks that `key` is a private key that can work:
//  - RSA: odd modulus of minRsaKeyBits to maxRsaKeyBits bits, odd public
//    exponent of at least 3, 0 < d < n, the primes multiply to the modulus,
//    d * e = 1 modulo each prime less one, and the stored CRT values (when
//    present) agree with d and the primes;
//  - EC: 0 < d < the group order and the public point is d * G;
//  - DSA: a modulus of minDsaKeyBits to maxFfcKeyBits bits, a subgroup order
//    of dsaSubgroupBits bits that divides p - 1, 1 < g < p with g^q = 1,
//    0 < x < q and y = g^x mod p;
//  - Ed25519: the public key is the one its seed gives.
// Other key types pass unchecked (nothing here reads or writes them). The
// error says what is wrong without any "ssh: " prefix, for the caller to
// place; a mismatch reads "private key does not match its public key".
Error checkPrivateKey(const EVP_PKEY* key);

}  // namespace sshexec
