// The tracker client against the real tracker in ferrant over TLS: two peers that obtained their
// roots and system tokens from it register with what their watch folders hold, send heartbeats and
// piece reports, and one finds the other through PeersInfo with a download token of depotry-sim.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/channel.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::client::tracker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standins::testing::TrackerNode;

// One peer without its servers: configuration, roots, system token, store and tracker client.
struct TestPeer {
  config::testutil::TempPeerHome home;
  config::testutil::RecordingBearer bearer;
  std::string watch;
  config::ServicePtr config;
  std::shared_ptr<certificate::ClientCertificateService> roots;
  key::ServicePtr keys;
  TrackerServicePtr tracker;

  std::string Url() const { return config->GetConfig()->GetSelfGrpcAddress(); }
  void Write(const std::string& name, size_t size) const {
    std::ofstream out(watch + "/" + name, std::ios::binary);
    out << std::string(size, 'p');
  }
};

class TrackerClientProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  void SetUp() override {
    TrackerProcessTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = StartReadyNode({.force_insecure_server = false});
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForTrackerLog("High availability leader elected")) << node_->TrackerLog();
    ASSERT_TRUE(node_->WaitForTrackerLog("Updated and saved peer configuration of revision"))
        << node_->TrackerLog();
    // The managed configuration that registration hands out: a short report period.
    auto posted = standins::testing::Fetch(
        {.method = "POST",
         .url = node_->process().base_url() + "/api/v3/p2p/tracker/peers/configuration",
         .headers = {{"Authorization", AdminBearer()}, {"Content-Type", "application/x-yaml"}},
         .body = "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 200\n",
         .timeout = 30s});
    ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().message());
    auto record = fixture_->StoredRecord("p2p_join_key");
    ASSERT_TRUE(record && record->is_object() && (*record)["key"].is_string());
    joinKey_ = (*record)["key"].get<std::string>();
  }

  // A peer joined to the tracker, its tracker client made but not registered.
  void Start(TestPeer& peer, int port) {
    peer.watch = peer.home.Path() + "/watch";
    std::filesystem::create_directories(peer.watch);
    peer.config = config::NewService(
        peer.bearer,
        config::ClientConfigBuilder()
            .ServiceHome(peer.home.Home())
            .TrackerUrl(node_->self_address())
            .TrackerInitialConnectionUrl("127.0.0.1:" + std::to_string(node_->insecure_port()))
            .JoinKey(joinKey_)
            .CertificatesFolderPath(peer.home.Path() + "/var/etc/security/certs")
            .SelfGrpcAddress("localhost:" + std::to_string(port))
            .WatchFolder(peer.watch)
            .MaximumCallTimeoutMillis(20000)
            .Build());
    auto roots = certificate::NewCertificateService(
        ctx_, peer.bearer, *peer.config,
        util::NewRootCertClientFactory(ctx_, peer.bearer.logger,
                                       peer.config->GetConfig()->GetStaticConfig()));
    ASSERT_TRUE(roots) << roots.error().message();
    peer.roots = std::move(*roots);
    auto channel = util::InitGrpcTlsClient(ctx_, *peer.config, *peer.roots, node_->self_address());
    ASSERT_TRUE(channel) << channel.error().message();

    peer.keys = key::NewKeyService(peer.bearer, *peer.config,
                                   tracker_pb::PeerJoinResource::NewStub(*channel));
    commons::Channel<int> joined(1);
    std::thread daemon([&] {
      try {
        peer.keys->JoinDaemon(ctx_, joined);
      } catch (const commons::PanicError&) {
        joined.Close();
      }
    });
    auto first = joined.Recv(ctx_);
    peer.keys->Close(ctx_);
    daemon.join();
    ASSERT_TRUE(first) << first.error().message() << "\n" << node_->TrackerLog();

    peer.tracker = NewTrackerService(
        ctx_, peer.config, peer.bearer,
        storage::file::NewBitfieldStorageService(ctx_, peer.config, peer.bearer), peer.roots,
        peer.keys,
        NewTrackerConnector(tracker_pb::PeerTrackingResource::NewStub(*channel),
                            node_->self_address()),
        std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
  }

  // The tracker's entry of the peer in its REST peer list; null when it lists none.
  json Listed(const std::string& url) const {
    auto reply = Get(*node_, "/api/v3/p2p/tracker/peers", AdminBearer());
    auto body = json::parse(reply.body, nullptr, false);
    if (!body.is_object()) return json();
    for (const auto& p : body["peers"]) {
      if (p["id"] == url) return p;
    }
    return json();
  }

  // PeersInfo as the download engine asks it: the system token and the file's download token.
  commons::Result<tracker_pb::GetPeersInfoResponse> PeersInfo(TestPeer& asker,
                                                                const std::string& name) {
    tracker_pb::GetPeersInfoRequest request;
    request.set_client_url(asker.Url());
    request.set_filename(name);
    auto token = fixture_->depotry().DownloadToken(name);
    if (!token) return commons::Unexpected(token.error());
    auto ctx = access_client::traceid_appender::AppendToOutgoingContext(
        asker.keys->AttachTokenToContext(ctx_), "user-auth", *token);
    return asker.tracker->PeersInfo(ctx, request);
  }

  TrackerNode* node_ = nullptr;
  std::string joinKey_;
  commons::Context ctx_ = commons::Context::Background();
};

TEST_F(TrackerClientProcessTest, RegistersReportsAndIsFoundByAnotherPeer) {
  TestPeer holder, asker;
  ASSERT_NO_FATAL_FAILURE(Start(holder, 18091));
  ASSERT_NO_FATAL_FAILURE(Start(asker, 18092));
  holder.Write("c.bin", (1 << 20) + 3);

  ASSERT_TRUE(holder.tracker->RegisterOnTracker(ctx_)) << node_->TrackerLog();
  ASSERT_TRUE(asker.tracker->RegisterOnTracker(ctx_)) << node_->TrackerLog();
  EXPECT_EQ(holder.config->GetConfig()->GetReportAvailabilityInterval(), 200ms);

  // Heartbeats arrive: the tracker sees the holder again after its registration.
  json entry = Listed(holder.Url());
  ASSERT_TRUE(entry.is_object());
  const int64_t registeredAt = entry["last_seen"].get<int64_t>();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until &&
       Listed(holder.Url())["last_seen"].get<int64_t>() <= registeredAt;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(Listed(holder.Url())["last_seen"].get<int64_t>(), registeredAt);
  EXPECT_EQ(Listed(holder.Url())["status"], 3);

  auto info = PeersInfo(asker, "c.bin");
  ASSERT_TRUE(info) << info.error().message() << "\n" << node_->TrackerLog();
  ASSERT_EQ(info->peers_size(), 1);
  EXPECT_EQ(info->peers(0).client_url(), holder.Url());
  EXPECT_EQ(info->peers(0).bitfield(), std::string("\x01", 1));

  // A piece report reaches the tracker: the holder is listed for that file too.
  ASSERT_TRUE(holder.tracker->ReportPiece(holder.keys->AttachTokenToContext(ctx_),
                                          std::vector<uint8_t>(32, 9), "d.bin", 1));
  info = PeersInfo(asker, "d.bin");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->peers_size(), 1);
  EXPECT_EQ(info->peers(0).client_url(), holder.Url());

  // The goodbye: the holder leaves the list of available peers.
  holder.tracker->Close(holder.keys->AttachTokenToContext(ctx_));
  EXPECT_EQ(Listed(holder.Url())["status"], 2);
  asker.tracker->Close(asker.keys->AttachTokenToContext(ctx_));
}

}  // namespace
}  // namespace p2p::client::tracker
