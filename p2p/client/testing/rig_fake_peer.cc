#include "p2p/client/testing/rig_fake_peer.h"

#include <nlohmann/json.hpp>

#include "access/client/utils/time.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/join/certificate_request.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/tracker/handler/fake_peer_testutil.h"
#include "standins/testing/ferrant_process.h"
#include "standins/testing/peer_rig.h"

namespace p2p::client::testing {

namespace pb = com::tarvos::p2p::v1::tracker;
namespace primitives = commons::crypto::primitives;
namespace tracking = p2p::tracker::handler::testing;

struct RigFakePeer::Tracking {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<tracking::FakePeer> peer;
};

namespace {

commons::Error GrpcError(std::string_view what, const grpc::Status& status) {
  return commons::Errorf("%s: %d %s", what, static_cast<int>(status.error_code()),
                         status.error_message());
}

// The PEM of the leaf the tracker signs for `address` over the public key.
commons::Result<std::string> TrackerSignedLeaf(const std::shared_ptr<grpc::Channel>& tracker,
                                               std::string_view joinKey,
                                               std::string_view publicDer,
                                               std::string_view address) {
  auto request = p2p::common::join::CreateTokenWithSignedPayload(
      p2p::common::join::CertificateRequestClaims(publicDer, address,
                                                  access_client::utils::NowUTCMillis()),
      joinKey);
  if (!request) return commons::Unexpected(request.error());
  pb::SignCertificateRequest call;
  call.set_peer_certificate_token(*request);
  pb::SignCertificateResponse reply;
  auto status = pb::PeerJoinResource::NewStub(tracker)->SignCertificate(
      tracking::FakePeerCall().get(), call, &reply);
  if (!status.ok()) return commons::Unexpected(GrpcError("SignCertificate", status));
  // An access token whose "ext" claim carries the certificate's PEM in base64.
  const std::string& token = reply.signed_certificate_token();
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    return commons::Unexpected(commons::Errorf("SignCertificate answered %q", token));
  }
  auto payload = primitives::Base64UrlDecode(token.substr(first + 1, second - first - 1), false);
  if (!payload) return commons::Unexpected(payload.error());
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims["ext"].is_string()) {
    return commons::Unexpected(commons::Errorf("SignCertificate claims %q", *payload));
  }
  return primitives::Base64StdDecode(claims["ext"].get<std::string>());
}

}  // namespace

commons::Result<std::unique_ptr<RigFakePeer>> RigFakePeer::Join(
    const standins::testing::PeerRig& rig) {
  std::unique_ptr<RigFakePeer> fake(new RigFakePeer());
  auto ca = rig.fixture().CaPem();
  if (!ca) return commons::Unexpected(ca.error());
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *ca;
  fake->tracking_ = std::make_unique<Tracking>();
  fake->tracking_->channel = grpc::CreateChannel(
      "localhost:" + std::to_string(rig.tracker().port()), grpc::SslCredentials(tls));
  const auto& channel = fake->tracking_->channel;

  const uint16_t port = standins::testing::FreePort();
  fake->url_ = "localhost:" + std::to_string(port);
  auto keys = NewKeyPair();
  if (!keys) return commons::Unexpected(keys.error());
  auto leaf = TrackerSignedLeaf(channel, rig.join_key(), keys->publicDer, fake->url_);
  if (!leaf) return commons::Unexpected(leaf.error());
  fake->server_ = FakePeer::Start(rig.fixture().token_key().certificate_der(),
                                  {*leaf, keys->privatePem}, port);
  if (!fake->server_) {
    return commons::Unexpected(commons::Errorf("the fake peer does not serve on %d", port));
  }

  auto joinToken = tracking::JoinToken(rig.join_key(), fake->url_);
  if (!joinToken) return commons::Unexpected(joinToken.error());
  std::string systemToken;
  if (auto joined = tracking::Join(channel, *joinToken, &systemToken); !joined.ok()) {
    return commons::Unexpected(GrpcError("ExchangeAuth", joined));
  }
  fake->tracking_->peer =
      std::make_unique<tracking::FakePeer>(fake->url_, systemToken, channel);
  return fake;
}

RigFakePeer::~RigFakePeer() = default;

commons::Status RigFakePeer::RegisterHeld(const std::string& name, std::string_view content) {
  const auto size = static_cast<int64_t>(content.size());
  auto bitfield = p2p::common::pieces::FullBitfieldForSize(size, size);
  if (!bitfield) return commons::Unexpected(bitfield.error());
  auto checksum = primitives::HexDecode(primitives::Sha256Hex(content));
  if (!checksum) return commons::Unexpected(checksum.error());
  pb::File file;
  file.set_filename(name);
  file.set_bitfield(std::string(bitfield->begin(), bitfield->end()));
  file.set_size(size);
  file.set_checksum(*checksum);
  file.set_finished(true);
  pb::RegisterPeerResponse reply;
  auto status = tracking_->peer->Register(&reply, {file});
  if (!status.ok()) return commons::Unexpected(GrpcError("RegisterPeer", status));
  return {};
}

}  // namespace p2p::client::testing
