// Ownership of OpenSSL handles: every handle the helper takes from OpenSSL
// is held by an OsslPtr that calls the handle's own free function, once, on
// every way out. Handles that carry key material are freed with the
// function that clears them (BN_clear_free; EVP_PKEY_free, OSSL_PARAM_free
// and PKCS8_PRIV_KEY_INFO_free clear what they hold themselves).
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/param_build.h>

#include <memory>

namespace sshexec {

// Calls `Free` on a non-null handle.
template <auto Free>
struct OsslFree {
  template <typename T>
  void operator()(T* handle) const noexcept {
    Free(handle);
  }
};

// An owned OpenSSL handle of type T, released by `Free`.
template <typename T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslFree<Free>>;

// Frees a decoded ASN.1 sequence and every member in it.
inline void freeAsn1Sequence(ASN1_SEQUENCE_ANY* sequence) noexcept {
  sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
}

// The handles used in more than one place.
using EvpKey = OsslPtr<EVP_PKEY, EVP_PKEY_free>;  // OpenSSL wipes the private parts
using EvpPkeyCtx = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bn = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtx = OsslPtr<BN_CTX, BN_CTX_free>;
using ParamBld = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using OsslParams = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;  // secure block, cleared on free

}  // namespace sshexec
