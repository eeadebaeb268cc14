#!/usr/bin/env bash
# Writes known_answers_test.h: keys and tokens made by the openssl command alone, so that the
# JWS module is checked against an independent signer. Every run makes new keys; the tests only
# rely on the keys and tokens agreeing with each other.
#
#   commons/crypto/jws/testdata/make_known_answers.sh > commons/crypto/jws/known_answers_test.h
set -euo pipefail

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
unhex() { printf '%b' "$(sed 's/../\\x&/g')"; }
pad_hex() { printf '%*s' "$2" "$1" | tr ' ' '0'; }

# One C++ constant, folded into literals of 96 characters.
constant() {
  printf 'inline constexpr std::string_view %s =\n' "$1"
  fold -w 96 <<<"$2" | sed 's/["\\]/\\&/g; s/.*/    "&"/'
  printf '    ;\n'
}

# A constant of text lines (PEM), one literal a line.
text_constant() {
  printf 'inline constexpr std::string_view %s =\n' "$1"
  sed 's/.*/    "&\\n"/' "$2"
  printf '    ;\n'
}

HEADER_TYP=',"typ":"JWT"}'
PAYLOAD='{"sub":"users/alice","aud":["tvmove@*"],"iat":1700000000,"exp":4102444800,"scp":"applied-permissions/admin"}'
payload_b64=$(printf '%s' "$PAYLOAD" | b64url)
signing_input() { printf '%s.%s' "$(printf '{"alg":"%s"%s' "$1" "$HEADER_TYP" | b64url)" "$payload_b64"; }

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null
openssl req -x509 -new -key rsa.pem -subj /CN=token-signing -days 36500 -outform DER -out cert.der
openssl x509 -inform DER -in cert.der -out cert.pem
openssl pkey -in rsa.pem -pubout -out rsa_pub.pem
openssl pkey -in rsa.pem -pubout -outform DER -out rsa_pub.der
for curve in P-256 P-384 P-521; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out ec_$curve.pem
  openssl pkey -in ec_$curve.pem -pubout -outform DER -out ec_$curve.der
  openssl pkey -in ec_$curve.pem -pubout -out ec_${curve}_pub.pem
done

rsa_token() {  # alg digest [pss]
  local input opts=()
  input=$(signing_input "$1")
  if [[ ${3:-} == pss ]]; then
    opts=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -sigopt rsa_mgf1_md:"$2")
  fi
  printf '%s.%s' "$input" \
    "$(printf '%s' "$input" | openssl dgst -"$2" -sign rsa.pem "${opts[@]}" -binary | b64url)"
}

# ECDSA signs in DER; JWS wants R and S as fixed-width big-endian numbers, one after the other.
ec_token() {  # alg digest curve size
  local input r s
  input=$(signing_input "$1")
  printf '%s' "$input" | openssl dgst -"$2" -sign ec_$3.pem -binary >sig.der
  mapfile -t ints < <(openssl asn1parse -inform DER -in sig.der | sed -n 's/.*INTEGER *://p')
  r=$(pad_hex "${ints[0]}" $(($4 * 2)))
  s=$(pad_hex "${ints[1]}" $(($4 * 2)))
  printf '%s.%s' "$input" "$(printf '%s%s' "$r" "$s" | unhex | b64url)"
}

hmac_token() {  # alg digest hexkey
  local input
  input=$(signing_input "$1")
  printf '%s.%s' "$input" \
    "$(printf '%s' "$input" | openssl dgst -"$2" -mac HMAC -macopt hexkey:"$3" -binary | b64url)"
}

secret_hex=$(printf '%s' 'a shared secret of the tests' | od -An -v -tx1 | tr -d ' \n')

cat <<'HEAD'
// Keys and tokens made by the openssl command (testdata/make_known_answers.sh), not by this code
// base. Binary values are unpadded base64url; PEM texts are as written. Every token carries the
// payload kPayload.
#pragma once

#include <string_view>

namespace commons::crypto::jws::testdata {

HEAD
constant kPayload "$PAYLOAD"
echo
echo '// A self-signed certificate over a 2048-bit RSA key, and that key alone.'
constant kCertificateDer "$(b64url <cert.der)"
text_constant kCertificatePem cert.pem
constant kRsaSpkiDer "$(b64url <rsa_pub.der)"
text_constant kRsaSpkiPem rsa_pub.pem
modulus=$(openssl rsa -pubin -in rsa_pub.pem -noout -modulus | sed 's/^Modulus=//')
constant kRsaModulus "$(printf '%s' "$modulus" | unhex | b64url)"
constant kRsaExponent "$(printf '010001' | unhex | b64url)"
echo
echo '// EC keys: SubjectPublicKeyInfo DER and PEM, and the uncompressed point.'
for curve in P-256 P-384 P-521; do
  name=${curve/-/}
  case $curve in P-256) plen=65 ;; P-384) plen=97 ;; P-521) plen=133 ;; esac
  constant kEc${name}SpkiDer "$(b64url <ec_$curve.der)"
  text_constant kEc${name}SpkiPem ec_${curve}_pub.pem
  constant kEc${name}Point "$(tail -c $plen ec_$curve.der | b64url)"
done
echo
echo '// Signed with the RSA key.'
constant kRs256 "$(rsa_token RS256 sha256)"
constant kRs384 "$(rsa_token RS384 sha384)"
constant kRs512 "$(rsa_token RS512 sha512)"
constant kPs256 "$(rsa_token PS256 sha256 pss)"
constant kPs384 "$(rsa_token PS384 sha384 pss)"
constant kPs512 "$(rsa_token PS512 sha512 pss)"
echo
echo '// Signed with the EC key of the matching curve.'
constant kEs256 "$(ec_token ES256 sha256 P-256 32)"
constant kEs384 "$(ec_token ES384 sha384 P-384 48)"
constant kEs512 "$(ec_token ES512 sha512 P-521 66)"
echo
echo '// HMAC with kSecret, and HS256 with the certificate'"'"'s DER and PEM bytes as the secret.'
constant kSecret "$(printf '%s' "$secret_hex" | unhex | b64url)"
constant kHs256 "$(hmac_token HS256 sha256 "$secret_hex")"
constant kHs384 "$(hmac_token HS384 sha384 "$secret_hex")"
constant kHs512 "$(hmac_token HS512 sha512 "$secret_hex")"
constant kHs256CertificateDer "$(hmac_token HS256 sha256 "$(hex_of cert.der)")"
constant kHs256CertificatePem "$(hmac_token HS256 sha256 "$(hex_of cert.pem)")"
echo
echo '// Unsigned.'
constant kNone "$(signing_input none)."
echo
echo '}  // namespace commons::crypto::jws::testdata'
