// Key consistency checks. The numbers are read back from the OpenSSL key,
// so every form is judged by the same arithmetic; private numbers go into
// BIGNUMs that are cleared when freed, and exponentiations with them run in
// constant time.
#include "sshexec/keys/keycheck.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sshexec/base/ossl.h"
#include "sshexec/base/secret.h"

namespace sshexec {
namespace {

using EcGroup = OsslPtr<EC_GROUP, EC_GROUP_free>;
using Point = OsslPtr<EC_POINT, EC_POINT_clear_free>;

// A parameter the key lacks, or one that cannot be fetched, gives a null Bn; callers treat null as
// absent, and for optional CRT values that means the check is skipped.
Bn param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return Bn(bn);
}

Error mismatch() { return Error::make("private key does not match its public key"); }
Error outOfMemory() { return Error::make("out of memory"); }

// Null entries are skipped, so a number that is absent is not counted as negative; absence is
// judged separately by each caller.
bool anyNegative(std::initializer_list<const BIGNUM*> numbers) {
  for (const BIGNUM* bn : numbers) {
    if (bn && BN_is_negative(bn)) return true;
  }
  return false;
}

// OpenSSL names the prime factors of an RSA key, and the CRT values that go
// with them, one parameter each.
constexpr std::array<const char*, 10> factorNames = {
    OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3,
    OSSL_PKEY_PARAM_RSA_FACTOR4, OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
    OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8, OSSL_PKEY_PARAM_RSA_FACTOR9,
    OSSL_PKEY_PARAM_RSA_FACTOR10};
constexpr std::array<const char*, 10> exponentNames = {
    OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_EXPONENT3,
    OSSL_PKEY_PARAM_RSA_EXPONENT4, OSSL_PKEY_PARAM_RSA_EXPONENT5, OSSL_PKEY_PARAM_RSA_EXPONENT6,
    OSSL_PKEY_PARAM_RSA_EXPONENT7, OSSL_PKEY_PARAM_RSA_EXPONENT8, OSSL_PKEY_PARAM_RSA_EXPONENT9,
    OSSL_PKEY_PARAM_RSA_EXPONENT10};

// Public numbers are judged first, and the size bounds come before any multiplication, so an
// oversized modulus is refused before its arithmetic is paid for.
Error checkRsa(const EVP_PKEY* key) {
  const Bn n = param(key, OSSL_PKEY_PARAM_RSA_N);
  const Bn e = param(key, OSSL_PKEY_PARAM_RSA_E);
  const Bn d = param(key, OSSL_PKEY_PARAM_RSA_D);
  if (!n || !e) return Error::make("RSA key lacks its public numbers");
  if (anyNegative({n.get(), e.get(), d.get()})) return Error::make("RSA key holds a negative number");
  const int bits = BN_num_bits(n.get());
  if (bits < minRsaKeyBits) return errorf("RSA key of %d bits is below the minimum of %d bits", bits, minRsaKeyBits);
  if (bits > maxRsaKeyBits) return errorf("RSA key of %d bits exceeds the limit of %d bits", bits, maxRsaKeyBits);
  if (!BN_is_odd(n.get())) return Error::make("RSA modulus is even");
  // An even e can have no inverse modulo p - 1, which is even for every odd prime; e = 1 is
  // refused, while e = 65537 passes.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0) {
    return Error::make("RSA public exponent must be odd, at least 3 and below the modulus");
  }

  // Factors are taken in order up to the first one OpenSSL lacks, so a gap ends the list, and
  // there are at most ten; primes[i] pairs with exponentNames[i].
  std::vector<Bn> primes;
  for (const char* name : factorNames) {
    Bn prime = param(key, name);
    if (!prime) break;
    primes.push_back(std::move(prime));
  }
  // With fewer than two primes there is no factorisation to check d against.
  if (!d || primes.size() < 2) return Error::make("RSA key lacks its private numbers");
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  const BnCtx ctx(BN_CTX_secure_new());
  const Bn product(BN_secure_new()), reduced(BN_secure_new()), scratch(BN_secure_new()), less1(BN_secure_new());
  // product starts at 1 so that the loop can multiply each prime into it.
  if (!ctx || !product || !reduced || !scratch || !less1 || !BN_one(product.get())) return outOfMemory();
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0) return mismatch();
  // Worked example in small numbers: p = 5, q = 11, n = 55, e = 3, d = 27; 27 mod 4 = 3 and 3 * 3
  // mod 4 = 1; 27 mod 10 = 7 and 7 * 3 mod 10 = 1; the product 5 * 11 equals n.
  for (std::size_t i = 0; i < primes.size(); ++i) {
    const BIGNUM* prime = primes[i].get();
    // Each prime exceeds 2 (so prime - 1 is a modulus above 1), d * e is 1
    // modulo prime - 1, and a stored CRT exponent is d modulo prime - 1.
    if (BN_is_negative(prime) || BN_num_bits(prime) < 2 || !BN_sub(less1.get(), prime, BN_value_one()) ||
        BN_is_one(less1.get())) {
      // Fewer than 2 bits excludes 0 and 1, and less1 being 1 excludes 2.
      return mismatch();
    }
    if (!BN_mul(product.get(), product.get(), prime, ctx.get()) ||
        !BN_mod(reduced.get(), d.get(), less1.get(), ctx.get()) ||
        !BN_mod_mul(scratch.get(), reduced.get(), e.get(), less1.get(), ctx.get())) {
      return outOfMemory();
    }
    if (!BN_is_one(scratch.get())) return mismatch();
    // A CRT exponent that is absent is skipped; only one that is present and differs from d mod
    // (prime - 1) is refused.
    if (const Bn stored = param(key, exponentNames[i]); stored && BN_cmp(stored.get(), reduced.get()) != 0) {
      return mismatch();
    }
  }
  // Comparing the full product with n also catches a surplus prime or a missing one.
  if (BN_cmp(product.get(), n.get()) != 0) return mismatch();
  // The first CRT coefficient is the inverse of the second prime modulo the
  // first.
  if (const Bn coefficient = param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)) {
    // primes[1] exists, since at least two primes were required; with p = 5 and q = 11 the
    // coefficient 1 gives 1 * 11 mod 5 = 1.
    if (!BN_mod_mul(scratch.get(), coefficient.get(), primes[1].get(), primes[0].get(), ctx.get())) {
      return outOfMemory();
    }
    if (BN_is_negative(coefficient.get()) || !BN_is_one(scratch.get())) return mismatch();
  }
  return Error();
}

// The curve is rebuilt from the key's own parameters, so named and explicit curves take the same
// path.
Error checkEc(const EVP_PKEY* key) {
  OSSL_PARAM* rawParams = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_KEY_PARAMETERS, &rawParams) != 1) {
    return Error::make("EC key without usable curve parameters");
  }
  const OsslParams params(rawParams);
  const EcGroup group(EC_GROUP_new_from_params(params.get(), nullptr, nullptr));
  if (!group) return Error::make("EC key without usable curve parameters");
  const Bn d = param(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) return Error::make("EC key lacks its private number");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // The range check comes before the multiplication, so d = 0 or d at or above the order never
  // reaches it.
  if (BN_is_zero(d.get()) || BN_is_negative(d.get()) || BN_cmp(d.get(), order) >= 0) {
    return Error::make("EC private number is out of range");
  }
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);

  std::size_t pointBytes = 0;
  // The first call passes no buffer and only learns the encoded length, which sizes the vector for
  // the second call.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &pointBytes) != 1) {
    return Error::make("EC key lacks its public point");
  }
  std::vector<unsigned char> encoded(pointBytes);
  const BnCtx ctx(BN_CTX_secure_new());
  const Point stored(EC_POINT_new(group.get())), derived(EC_POINT_new(group.get()));
  if (!ctx || !stored || !derived) return outOfMemory();
  // EC_POINT_oct2point refuses an encoding that is not a point on this group's curve.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &pointBytes) != 1 ||
      EC_POINT_oct2point(group.get(), stored.get(), encoded.data(), pointBytes, ctx.get()) != 1) {
    return Error::make("EC public point is not on the curve");
  }
  // With no extra points given, this computes d times the group's generator.
  if (EC_POINT_mul(group.get(), derived.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) return outOfMemory();
  // EC_POINT_cmp returns 0 only for equal points; an error result (-1) is reported as a mismatch
  // too.
  if (EC_POINT_cmp(group.get(), derived.get(), stored.get(), ctx.get()) != 0) return mismatch();
  return Error();
}

// Every size and range is checked before each of the two modular exponentiations, whose cost the
// size bounds limit.
Error checkDsa(const EVP_PKEY* key) {
  const Bn p = param(key, OSSL_PKEY_PARAM_FFC_P);
  const Bn q = param(key, OSSL_PKEY_PARAM_FFC_Q);
  const Bn g = param(key, OSSL_PKEY_PARAM_FFC_G);
  const Bn y = param(key, OSSL_PKEY_PARAM_PUB_KEY);
  const Bn x = param(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!p || !q || !g || !y) return Error::make("DSA key lacks its public numbers");
  if (!x) return Error::make("DSA key lacks its private number");
  if (anyNegative({p.get(), q.get(), g.get(), y.get(), x.get()})) return Error::make("DSA key holds a negative number");
  const int bits = BN_num_bits(p.get());
  if (bits < minDsaKeyBits) return errorf("DSA key of %d bits is below the minimum of %d bits", bits, minDsaKeyBits);
  if (bits > maxFfcKeyBits) return errorf("DSA key of %d bits exceeds the limit of %d bits", bits, maxFfcKeyBits);
  if (BN_num_bits(q.get()) != dsaSubgroupBits) {
    return errorf("DSA subgroup order has %d bits, want %d", BN_num_bits(q.get()), dsaSubgroupBits);
  }
  const BnCtx ctx(BN_CTX_secure_new());
  const Bn scratch(BN_secure_new());
  if (!ctx || !scratch) return outOfMemory();
  // q divides p - 1, and g generates a subgroup of order q: otherwise no
  // signature made with the key verifies. (p and q are not tested for
  // primality: that is far from cheap.)
  if (!BN_sub(scratch.get(), p.get(), BN_value_one()) ||
      !BN_mod(scratch.get(), scratch.get(), q.get(), ctx.get())) {
    return outOfMemory();
  }
  // The remainder must be zero, and g must lie strictly between 1 and p.
  if (!BN_is_zero(scratch.get()) || BN_is_zero(g.get()) || BN_is_one(g.get()) || BN_cmp(g.get(), p.get()) >= 0) {
    return Error::make("DSA parameters do not fit each other");
  }
  // Small example: p = 23, q = 11, g = 4 gives 4^11 mod 23 = 1, so g generates the order-11
  // subgroup.
  if (!BN_mod_exp(scratch.get(), g.get(), q.get(), p.get(), ctx.get())) return outOfMemory();
  if (!BN_is_one(scratch.get())) return Error::make("DSA parameters do not fit each other");
  // x is bounded by q before it becomes an exponent.
  if (BN_is_zero(x.get()) || BN_cmp(x.get(), q.get()) >= 0) return Error::make("DSA private number is out of range");
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  // In the same small numbers, x = 3 gives 4^3 mod 23 = 18, which y must equal.
  if (!BN_mod_exp(scratch.get(), g.get(), x.get(), p.get(), ctx.get())) return outOfMemory();
  if (BN_cmp(scratch.get(), y.get()) != 0) return mismatch();
  return Error();
}

// The seed is held in a wiping buffer; the public half is derived again from the seed and compared
// with the stored one.
Error checkEd25519(const EVP_PKEY* key) {
  SecretBytes seed(32);
  std::array<unsigned char, 32> stored{};
  std::array<unsigned char, 32> derived{};
  std::size_t seedBytes = seed.size();
  std::size_t storedBytes = stored.size();
  std::size_t derivedBytes = derived.size();
  // Each length must come back as exactly 32 bytes; any other size counts as missing parts.
  if (EVP_PKEY_get_raw_private_key(key, seed.data(), &seedBytes) != 1 || seedBytes != 32 ||
      EVP_PKEY_get_raw_public_key(key, stored.data(), &storedBytes) != 1 || storedBytes != 32) {
    return Error::make("Ed25519 key lacks its raw parts");
  }
  // A null library context makes OpenSSL use its default providers.
  const EvpKey fromSeed(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!fromSeed || EVP_PKEY_get_raw_public_key(fromSeed.get(), derived.data(), &derivedBytes) != 1 ||
      derivedBytes != 32) {
    return outOfMemory();
  }
  // CRYPTO_memcmp compares in constant time, regardless of where the bytes first differ.
  if (CRYPTO_memcmp(stored.data(), derived.data(), 32) != 0) return mismatch();
  return Error();
}

}  // namespace

// Dispatches on the key's base type; each checker reads only the parameters of its own type.
Error checkPrivateKey(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return checkRsa(key);
    case EVP_PKEY_EC: return checkEc(key);
    case EVP_PKEY_DSA: return checkDsa(key);
    case EVP_PKEY_ED25519: return checkEd25519(key);
    // Types not listed here return an empty Error, meaning they pass.
    default: return Error();
  }
}

}  // namespace sshexec
