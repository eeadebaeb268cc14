#include "p2p/common/pkg/model/peer_join/certificate_request.h"

#include "commons/crypto/primitives.h"
#include "p2p/common/netutil/netutil.h"

namespace p2p::common::model::peer_join {

key_util::CertificateClaims CertificateRequestClaims(std::string_view publicKeyDer,
                                                     std::string_view selfGrpcAddress,
                                                     int64_t nowMillis) {
  return {.ExpiresAt = nowMillis + kCertificateRequestLifetime.count(),
          .IssuedAt = nowMillis,
          .Certificate = commons::crypto::primitives::Base64StdEncode(publicKeyDer),
          .SubjectIpOrDns = netutil::RetrieveHostFromAddress(selfGrpcAddress)};
}

}  // namespace p2p::common::model::peer_join
