// Test helpers for the download engine over FakeTracker and FakePeer: the tracker's scripted
// answers, and the engine with its real collaborators (state store, tracker client, splicer,
// registrar, relay; no traffic watcher).
//
//   testutil::ScriptRegistration(*tracker_, /*retries=*/2, /*delayMillis=*/320);
//   testutil::AnswerPeersInfo(*tracker_, {peer.get()}, content);
//   auto parts = testutil::NewTestEngine(ctx, config, bearer, *tracker_, channel, caPem);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/engine/download_service_impl.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/client/testing/fake_tracker.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"

namespace p2p::client::peer::download::engine::testutil {

// The raw SHA-256 of `content`, as the tracker names a file's checksum.
inline std::string Sha256Bytes(const std::string& content) {
  return *commons::crypto::primitives::HexDecode(commons::crypto::primitives::Sha256Hex(content));
}

// Every registration gives the managed settings again, as a tracker does: a reply without them
// would put the defaults back.
inline void ScriptRegistration(client::testing::FakeTracker& tracker, int64_t retries,
                               int64_t delayMillis) {
  auto reply = std::make_shared<com::tarvos::p2p::v1::tracker::RegisterPeerResponse>();
  reply->mutable_peer_config()->set_revision(1);
  reply->mutable_peer_config()->set_bytes(commons::Sprintf(
      "p2p:\n  peer:\n    maximumNumberOfCallRetries: %d\n    maximumErrorDelayMillis: %d\n"
      "    maximumCallTimeoutMillis: 5000\n    reportAvailabilityIntervalMillis: 60000\n",
      retries, delayMillis));
  tracker.SetReply("RegisterPeer", reply);
}

// The tracker names every peer as a seeder of the whole `content`.
inline void AnswerPeersInfo(client::testing::FakeTracker& tracker,
                            const std::vector<const client::testing::FakePeer*>& peers,
                            const std::string& content) {
  namespace tracker_pb = com::tarvos::p2p::v1::tracker;
  auto reply = std::make_shared<tracker_pb::GetPeersInfoResponse>();
  const int64_t size = static_cast<int64_t>(content.size());
  const int64_t pieces = (size + common::pieces::kPieceSize - 1) / common::pieces::kPieceSize;
  for (const auto* peer : peers) {
    auto* info = reply->add_peers();
    info->set_client_url(peer->Address());
    info->set_peer_id(peer->Address());
    info->set_peer_type(tracker_pb::PeerInfo::SEEDER);
    std::string bitfield(static_cast<size_t>((pieces + 7) / 8), '\0');
    for (int64_t i = 0; i < pieces; ++i) bitfield[i / 8] |= static_cast<char>(1 << (i % 8));
    info->set_bitfield(bitfield);
  }
  reply->set_size(size);
  reply->set_checksum(Sha256Bytes(content));
  tracker.SetReply("PeersInfo", reply);
}

// Destroyed in reverse order: the engine first, which waits for its downloads.
struct TestEngine {
  storage::file::BitfieldStorageServicePtr store;
  tracker::TrackerServicePtr trackerService;
  send::DownloadServicePtr engine;
};

// The tracker client talks to `tracker` over `trackerChannel`; the peer connections trust `caPem`.
inline TestEngine NewTestEngine(
    const commons::Context& ctx, const config::ServicePtr& config,
    const common::LoggerBearer& bearer, const client::testing::FakeTracker& tracker,
    std::shared_ptr<grpc::Channel> trackerChannel, const std::string& caPem,
    commons::jobutil::Sleeper sleep = commons::jobutil::SleepOnSteadyClock,
    size_t pieceBuffers = kPieceBuffersPerDownload) {
  namespace tracker_pb = com::tarvos::p2p::v1::tracker;
  TestEngine parts;
  parts.store = storage::file::NewBitfieldStorageService(ctx, config, bearer);
  auto root = tracker::NewTrackerConnector(
      tracker_pb::PeerTrackingResource::NewStub(std::move(trackerChannel)), tracker.TlsAddress());
  parts.trackerService = tracker::NewTrackerService(
      ctx, config, bearer, parts.store, std::make_shared<client::testing::FixedRoots>(caPem),
      std::make_shared<client::testing::FixedSystemToken>(), root,
      std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
  auto splicer = NewSplicerService(ctx, config, bearer, parts.store, parts.trackerService);
  auto registrar = clients::NewDownloadingClientsRegistrar(config, parts.store, bearer);
  auto relay = NewDownloadResultsProxy(ctx, config, bearer);
  parts.engine = NewDownloadService(ctx, config, bearer, splicer, parts.store, parts.trackerService,
                                    std::make_shared<client::testing::FixedRoots>(caPem), nullptr,
                                    registrar, std::move(relay), std::move(sleep), pieceBuffers);
  return parts;
}

}  // namespace p2p::client::peer::download::engine::testutil
