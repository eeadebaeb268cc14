// Verification of release-bundle tokens: a compact JWS whose header names, by "kid", the OpenPGP
// public key that signed it, and whose payload is the bundle (bundles::ReleaseBundleModel).
//
// The key map is configuration: key id to the standard base64 of an armoured OpenPGP public key.
// RS256/384/512 and PS256/384/512 verify with an RSA key, ES256/384/512 with an ECDSA key on the
// matching NIST curve; HMAC methods, "none" and keys of other kinds never verify, so a key's text
// is never an HMAC secret. No claim is checked (bundle tokens do not expire) and nothing is cached:
// every call decodes the map and reads the chosen key ring again.
//
// Every error created here carries the stack where it was made (Error::Verbose). Stateless; any
// number of tasks may verify at once.
#pragma once

#include <memory>
#include <string_view>

#include "commons/base/error.h"
#include "p2p/common/bundles/release_bundle.h"

namespace p2p::common::bundles {

class Service {
 public:
  virtual ~Service() = default;
  // GetKidToKeyMapDecoded, then VerifyJwtToken; the first error ends it.
  virtual commons::Result<bundles::ReleaseBundleModel> Verify(const bundles::KidToKeyMap& kidToKeyMap,
                                                            std::string_view token) const = 0;
};

std::unique_ptr<Service> NewService();

// Every value base64-decoded (standard alphabet, padded, strict). The first value that does not
// decode fails the whole map with "failed to base64 decode kid %s: <cause>", whatever key id a
// token names: a broken entry is a configuration fault, not a bad token.
commons::Result<bundles::KidToKeyMap> GetKidToKeyMapDecoded(const bundles::KidToKeyMap& kidToKeyMap);

// The payload of a token that verifies with the key its "kid" names in the decoded map (key id to
// armoured text). Fails with "kid was not found in token header", "kid is not a string: %v",
// "no key was found for kid %s" (no such id, or a ring without a key), librnp's error for a ring
// it cannot read, the JWS module's error for a token it cannot decode or whose signature fails,
// and "token payload could not be cast to release bundle model" for a payload of another shape.
commons::Result<bundles::ReleaseBundleModel> VerifyJwtToken(const bundles::KidToKeyMap& decoded,
                                                          std::string_view bundleTokenStr);

}  // namespace p2p::common::bundles
