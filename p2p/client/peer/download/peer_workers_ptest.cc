// The per-peer workers against the real tracker in ferrant (TLS), whose nodes serve Depotry's
// files as pieces: the root CA fetched from the plain listener, a download token from
// depotry-sim, a tracker node as a TRACKER peer with its two workers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "access/client/facade/access_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/peer/download/peer_workers.h"
#include "p2p/client/service/certificate/certificate_service.h"
#include "p2p/client/util/grpc_client.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/throttle/throttle.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::client::peer::download {
namespace {

using common::pieces::kPieceSize;
using namespace std::chrono_literals;

constexpr char kTrackerBlob[] = "libs/app/fetched.bin";

std::string TrackerBlobBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 11;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class PeerWorkersProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  void TearDown() override {
    access_client::facade::ResetAccessClientInstancesForTest();
    TrackerProcessTest::TearDown();
  }

  // A download token for the path from depotry-sim.
  std::string DownloadToken(const std::string& path) {
    auto reply = standins::testing::Fetch(
        {.method = "POST",
         .url = fixture_->depotry().Url("/api/security/token/path"),
         .headers = {{"Authorization", fixture_->depotry().Bearer()},
                     {"Content-Type", "application/json"}},
         .body = nlohmann::json{{"path", path}, {"expiresIn", 3600}}.dump()});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().message());
    if (!reply || reply->status != 200) return "";
    return nlohmann::json::parse(reply->body)["token"].get<std::string>();
  }
};

TEST_F(PeerWorkersProcessTest, FetchesADepotryFileFromATrackerNode) {
  standins::testing::TrackerNode* node = StartReadyNode({.force_insecure_server = false});
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->WaitForTrackerLog("Tracker is up and running")) << node->TrackerLog();
  auto record = fixture_->StoredRecord("p2p_join_key");
  ASSERT_TRUE(record && record->is_object() && (*record)["key"].is_string());
  const std::string content = TrackerBlobBytes(5 * 1024 * 1024 + 1);
  ASSERT_TRUE(fixture_->depotry().PutBlob(kTrackerBlob, content));

  config::testutil::TempPeerHome home;
  config::testutil::RecordingBearer bearer;
  auto config = config::NewService(
      bearer, config::ClientConfigBuilder()
                  .ServiceHome(home.Home())
                  .TrackerUrl(node->self_address())
                  .TrackerInitialConnectionUrl("127.0.0.1:" + std::to_string(node->insecure_port()))
                  .JoinKey((*record)["key"].get<std::string>())
                  .CertificatesFolderPath(home.Path() + "/var/etc/security/certs")
                  .Build());
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 60s);
  auto roots = certificate::NewCertificateService(
      ctx, bearer, *config,
      util::NewRootCertClientFactory(ctx, bearer.logger, config->GetConfig()->GetStaticConfig()));
  ASSERT_TRUE(roots) << roots.error().message();
  auto workers = NewPeerWorkers(config, **roots, common::throttle::NewRateLimiter(0), bearer);

  const int64_t total = 3;
  auto state = std::make_shared<DownloadRequestState>();
  state->filename = kTrackerBlob;
  state->totalPieces = total;
  for (int64_t p = 0; p < total; ++p) state->missingPieces.Add(p);
  auto downloadCtx = access_client::traceid_appender::AppendToOutgoingContext(
      ctx, "user-auth", DownloadToken(kTrackerBlob));
  auto [batchCtx, cancelBatch] = commons::WithCancel(downloadCtx);
  PeerInfo peer;
  peer.set_client_url(node->self_address());
  peer.set_peer_id(node->self_address());
  peer.set_peer_type(PeerInfo::TRACKER);

  EventQueue in(20);
  std::map<int64_t, std::string> pieces;
  std::optional<DownloadEvent> final;
  {
    PeerTasks tasks;
    auto trigger =
        workers->NewTrigger({downloadCtx, batchCtx, cancelBatch, state, nullptr, nullptr}, tasks);
    trigger(peer, {0, 1, 2}, in);
    while (!final) {
      auto event = in.Recv(ctx);
      ASSERT_TRUE(event) << event.error().message() << "\n" << node->TrackerLog();
      if (auto* p = std::get_if<PieceEvent>(&*event)) {
        pieces[p->PieceNumber] = std::string(p->Content.view());
      } else if (IsPeerFinalEvent(*event)) {
        final = std::move(*event);
      }
    }
  }
  cancelBatch();
  const auto* finish = std::get_if<FinishEvent>(&*final);
  ASSERT_NE(finish, nullptr) << (std::holds_alternative<ErrorEvent>(*final)
                                     ? std::get<ErrorEvent>(*final).Err.Verbose()
                                     : "not a FinishEvent");
  EXPECT_TRUE(finish->HasFullFile);
  std::string joined;
  for (const auto& [n, bytes] : pieces) joined += bytes;
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_EQ(joined.size(), content.size());
  EXPECT_TRUE(joined == content);
  EXPECT_EQ(pieces[2].size(), content.size() - 2 * kPieceSize);
}

}  // namespace
}  // namespace p2p::client::peer::download
