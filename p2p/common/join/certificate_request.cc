#include "p2p/common/join/certificate_request.h"

#include "commons/crypto/primitives.h"
#include "p2p/common/join/find_ip.h"

namespace p2p::common::join {

join::CertificateClaims CertificateRequestClaims(std::string_view publicKeyDer,
                                                     std::string_view selfGrpcAddress,
                                                     int64_t nowMillis) {
  return {.ExpiresAt = nowMillis + kCertificateRequestLifetime.count(),
          .IssuedAt = nowMillis,
          .Certificate = commons::crypto::primitives::Base64StdEncode(publicKeyDer),
          .SubjectIpOrDns = RetrieveHostFromAddress(selfGrpcAddress)};
}

}  // namespace p2p::common::join
