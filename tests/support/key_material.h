// Key material for the key tests: the checked-in key fixtures by name, and
// DER and PEM built by hand, so that any field of a key can be placed.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace kxtest {

// The passphrase of every encrypted key among the checked-in fixtures.
inline constexpr const char* fixturePassphrase = "correct horse battery";

// The text of tests/data/keys/<name>.key.
std::string keyText(const std::string& name);

// A DER element: `tag`, the definite length of `body`, then `body`.
std::string derTlv(unsigned char tag, const std::string& body);
// A DER SEQUENCE of the encoded `items`, in order.
std::string derSequence(const std::vector<std::string>& items);
// The DER OBJECT IDENTIFIER of OpenSSL's `nid`.
std::string derOid(int nid);

// `der` in PEM armour labelled `type`, written by the helper's own encoder.
std::string pemText(const std::string& type, const std::string& der);

// An "ENCRYPTED PRIVATE KEY" (PKCS #8: AES-256-CBC, PBKDF2 with one
// iteration, so that it opens quickly) around the DER PrivateKeyInfo
// `privateKeyInfo`, encrypted with `passphrase`. Fails the current test when
// `privateKeyInfo` is no PrivateKeyInfo.
std::string encryptedPkcs8(const std::string& privateKeyInfo, const std::string& passphrase);

// An "ENCRYPTED PRIVATE KEY" whose encryption is `pbe` (taken over and
// freed) around 64 zero bytes: for refusals decided by the parameters alone,
// before anything is decrypted.
std::string encryptedPkcs8Under(X509_ALGOR* pbe);

}  // namespace kxtest
