// The verification key of an ASCII-armoured OpenPGP key ring, read with librnp: the public key of
// the primary key of the ring's first entity, as the JWS module's key (RSA from n and e, ECDSA from
// its NIST curve and point). Usage flags, expiry and revocation are not consulted: the ring is
// configuration that names exactly the key to trust.
//
// Stateless; every call works on a key store of its own, so any number of tasks may call at once.
#pragma once

#include <optional>
#include <string_view>

#include "commons/base/error.h"
#include "commons/crypto/jws/jws.h"

namespace p2p::common::bundles {

// Empty when the ring holds no primary key. librnp's own errors come back with its text; a key of
// another kind (EdDSA, DSA, ElGamal, ECDSA on another curve) fails with kinds::kInvalidArgument.
commons::Result<std::optional<commons::crypto::jws::PublicKey>> ReadPrimaryPublicKey(
    std::string_view armored);

}  // namespace p2p::common::bundles
