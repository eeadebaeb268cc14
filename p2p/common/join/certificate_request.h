// The claims of the token in which a peer asks the tracker to certify the public key of its TLS
// identity. Pure function, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "p2p/common/join/join_key.h"

namespace p2p::common::join {

// The tracker does not check the request's times; they only date it.
inline constexpr std::chrono::milliseconds kCertificateRequestLifetime{180};

// "public_key" = padded standard base64 of the SubjectPublicKeyInfo DER, "subject_ip_or_dns" =
// the host of the peer's own gRPC address (RetrieveHostFromAddress: a bare IPv6 address
// or one without a port goes whole), "iat" = nowMillis, "exp" = "iat" + kCertificateRequestLifetime.
join::CertificateClaims CertificateRequestClaims(std::string_view publicKeyDer,
                                                     std::string_view selfGrpcAddress,
                                                     int64_t nowMillis);

}  // namespace p2p::common::join
