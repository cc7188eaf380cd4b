#!/usr/bin/env bash
# Regenerates the private key fixtures in this directory with the real tools:
# ssh-keygen for the OpenSSH, PEM and PKCS #8 forms (every cipher it offers
# through -Z), openssl for SEC 1, PKCS #1, legacy encrypted PEM and encrypted
# PKCS #8. Each <name>.key gets a <name>.pub holding the public key as
# "<type> <base64>" where ssh-keygen can read the key.
#
# Encrypted keys use the passphrase below (one uses a non-ASCII one) and
# only 2 bcrypt rounds (scrypt: N = 1024), so that the tests stay fast.
set -euo pipefail
cd "$(dirname "$0")"

pass='correct horse battery'
utf8pass='pässwörd ünïcode'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

keygen() {  # name, then ssh-keygen options
  local name=$1
  shift
  ssh-keygen -q -C fixture "$@" -f "$tmp/$name.key"
  rm -f "$tmp/$name.key.pub"
}

# OpenSSH format, unencrypted and encrypted.
keygen openssh-ed25519 -t ed25519 -N ''
keygen openssh-rsa -t rsa -b 2048 -N ''
keygen openssh-ecdsa256 -t ecdsa -b 256 -N ''
keygen openssh-ecdsa384 -t ecdsa -b 384 -N ''
keygen openssh-ecdsa521 -t ecdsa -b 521 -N ''
keygen openssh-dsa -t dsa -N ''
for cipher in $(ssh -Q cipher); do
  keygen "openssh-ed25519-enc-${cipher%@openssh.com}" -t ed25519 -a 2 -Z "$cipher" -N "$pass"
done
keygen openssh-rsa-enc -t rsa -b 2048 -a 2 -N "$pass"
keygen openssh-ecdsa256-enc -t ecdsa -b 256 -a 2 -N "$pass"
keygen openssh-ecdsa384-enc -t ecdsa -b 384 -a 2 -N "$pass"
keygen openssh-ecdsa521-enc -t ecdsa -b 521 -a 2 -N "$pass"
keygen openssh-dsa-enc -t dsa -a 2 -N "$pass"
keygen openssh-ecdsa256-enc-utf8 -t ecdsa -b 256 -a 2 -N "$utf8pass"

# PEM (PKCS #1 RSA, SEC 1 EC, DSA; legacy encryption) and PKCS #8.
keygen pem-rsa -t rsa -b 2048 -m PEM -N ''
keygen pem-ecdsa256 -t ecdsa -b 256 -m PEM -N ''
keygen pem-dsa -t dsa -m PEM -N ''
keygen pem-rsa-enc -t rsa -b 2048 -m PEM -N "$pass"
keygen pem-ecdsa256-enc -t ecdsa -b 256 -m PEM -N "$pass"
keygen pem-dsa-enc -t dsa -m PEM -N "$pass"
keygen pkcs8-rsa -t rsa -b 2048 -m PKCS8 -N ''
keygen pkcs8-ecdsa384 -t ecdsa -b 384 -m PKCS8 -N ''
keygen pkcs8-rsa-enc -t rsa -b 2048 -m PKCS8 -N "$pass"
keygen pkcs8-ecdsa384-enc -t ecdsa -b 384 -m PKCS8 -N "$pass"

# openssl: SEC 1 and PKCS #1 without encryption, legacy encrypted PEM
# (Proc-Type and DEK-Info), encrypted PKCS #8.
ossl() {  # name, then an openssl command writing the key to stdout
  local name=$1
  shift
  openssl "$@" >"$tmp/$name.key" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
}
genpkey() {  # output file, then genpkey options
  local out=$1
  shift
  openssl genpkey "$@" -out "$tmp/$out" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
}
genpkey rsa.pem -algorithm RSA -pkeyopt rsa_keygen_bits:2048
genpkey rsa3.pem -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_primes:3
genpkey p256.pem -algorithm EC -pkeyopt ec_paramgen_curve:P-256
genpkey p384.pem -algorithm EC -pkeyopt ec_paramgen_curve:P-384
genpkey p521.pem -algorithm EC -pkeyopt ec_paramgen_curve:P-521
genpkey k256.pem -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1
genpkey ed25519.pem -algorithm ED25519
genpkey dsaparams.pem -genparam -algorithm DSA -pkeyopt pbits:1024 -pkeyopt qbits:160
genpkey dsa.pem -paramfile "$tmp/dsaparams.pem"

ossl openssl-pkcs1-rsa rsa -in "$tmp/rsa.pem" -traditional
ossl openssl-sec1-p384 ec -in "$tmp/p384.pem"
ossl openssl-pkcs8-ed25519 pkey -in "$tmp/ed25519.pem"
ossl openssl-sec1-secp256k1 ec -in "$tmp/k256.pem"
ossl openssl-legacy-rsa-des3 rsa -in "$tmp/rsa.pem" -traditional -des3 -passout "pass:$pass"
ossl openssl-legacy-p384-aes256 ec -in "$tmp/p384.pem" -aes256 -passout "pass:$pass"
ossl openssl-legacy-p256-compressed-aes128 ec -in "$tmp/p256.pem" -conv_form compressed -aes128 -passout "pass:$pass"
ossl openssl-legacy-dsa-aes192 dsa -in "$tmp/dsa.pem" -aes192 -passout "pass:$pass"
ossl openssl-legacy-secp256k1-aes128 ec -in "$tmp/k256.pem" -aes128 -passout "pass:$pass"
ossl openssl-pkcs8-ed25519-enc pkcs8 -topk8 -in "$tmp/ed25519.pem" -v2 aes-256-cbc -passout "pass:$pass"
ossl openssl-pkcs8-p521-enc pkcs8 -topk8 -in "$tmp/p521.pem" -v2 aes-128-cbc -passout "pass:$pass"
ossl openssl-pkcs8-rsa3prime-enc pkcs8 -topk8 -in "$tmp/rsa3.pem" -v2 aes-256-cbc -passout "pass:$pass"
ossl openssl-pkcs8-p256-scrypt-enc pkcs8 -topk8 -in "$tmp/p256.pem" -scrypt -scrypt_N 1024 -scrypt_r 8 \
  -scrypt_p 1 -passout "pass:$pass"
ossl openssl-pkcs8-p256-pbe-sha1-3des-enc pkcs8 -topk8 -in "$tmp/p256.pem" -v1 PBE-SHA1-3DES -passout "pass:$pass"
# ssh-keygen cannot read Ed25519 keys in PKCS #8: build their public key
# ("ssh-ed25519" and the 32 key bytes, each length-prefixed) from the
# last 32 bytes of the DER public key.
pk=$(openssl pkey -in "$tmp/ed25519.pem" -pubout -outform DER | tail -c 32 | xxd -p -c 64)
ed25519pub="ssh-ed25519 $(printf '0000000b%s00000020%s' "$(printf ssh-ed25519 | xxd -p)" "$pk" | xxd -r -p | base64 -w0)"
echo "$ed25519pub" >"$tmp/openssl-pkcs8-ed25519.pub"
echo "$ed25519pub" >"$tmp/openssl-pkcs8-ed25519-enc.pub"
rm -f "$tmp"/*.pem

# Public keys, for the tests to compare re-encoded keys with (ssh-keygen
# reads only private key files that are private to their owner).
chmod 0600 "$tmp"/*.key
for key in "$tmp"/*.key; do
  name=$(basename "$key" .key)
  p=''
  case $name in
    *-utf8) p=$utf8pass ;;
    *-enc* | *-des3 | *-aes*) p=$pass ;;
  esac
  if pub=$(ssh-keygen -y -P "$p" -f "$key" 2>/dev/null); then
    cut -d' ' -f1,2 <<<"$pub" >"$tmp/$name.pub"
  fi
done

rm -f ./*.key ./*.pub
mv "$tmp"/*.key "$tmp"/*.pub .
