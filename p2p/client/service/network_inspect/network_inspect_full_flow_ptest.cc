// An order that names a real file: the peer removes its copy, downloads the file through the
// download engine from a FakePeer, reports that one download, and removes the file again after
// deleteFileWaitMillis.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "access/client/facade/access_client.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/engine/download_service_impl.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/service/network_inspect/network_inspect_tracker_service.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"

namespace p2p::client::network_inspect {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using namespace std::chrono_literals;

constexpr char kRealFile[] = "generic-local/real.bin";
// Long enough for the engine to finish the file after its last block was handed over (its
// checksum and rename), also on a slow sanitised build: the removal follows that.
constexpr int64_t kDeleteWaitMillis = 1000;

class FullFlowTest : public client::testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    watch_ = home_.Path() + "/watch";
    std::filesystem::create_directories(watch_);
    auto registered = std::make_shared<tracker_pb::RegisterPeerResponse>();
    registered->mutable_peer_config()->set_revision(1);
    registered->mutable_peer_config()->set_bytes(commons::Sprintf(
        "p2p:\n  peer:\n    maximumCallTimeoutMillis: 5000\n    maximumErrorDelayMillis: 320\n"
        "    reportAvailabilityIntervalMillis: 60000\n    deleteFileWaitMillis: %d\n",
        kDeleteWaitMillis));
    tracker_->SetReply("RegisterPeer", registered);
    config_ = NewConfigService(Builder()
                                   .WatchFolder(watch_)
                                   .TestFolderPath(home_.Path() + "/test")
                                   .MaximumErrorDelayMillis(320)
                                   .MaximumCallTimeoutMillis(5000)
                                   .ReportAvailabilityIntervalMillis(60000)
                                   .DeleteFileWaitMillis(kDeleteWaitMillis));
    access_client::facade::ResetAccessClientInstancesForTest();
    auto access = common::access_wrapper::InitAccessClient(pki_->TokenKey().certificate_der(),
                                                           *config_->GetConfig(), bearer_.logger);
    ASSERT_TRUE(access) << access.error().message();
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    auto roots = std::make_shared<client::testing::FixedRoots>(pki_->CaPem());
    auto keys = std::make_shared<client::testing::FixedSystemToken>();
    trackerService_ = tracker::NewTrackerService(
        ctx_, config_, bearer_, store_, roots, keys,
        tracker::NewTrackerConnector(tracker_pb::PeerTrackingResource::NewStub(TrustedTlsChannel()),
                                     tracker_->TlsAddress()),
        std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
    engine_ = peer::download::engine::NewDownloadService(
        ctx_, config_, bearer_,
        peer::download::NewSplicerService(ctx_, config_, bearer_, store_, trackerService_), store_,
        trackerService_, roots, nullptr,
        peer::download::clients::NewDownloadingClientsRegistrar(config_, store_, bearer_),
        peer::download::NewDownloadResultsProxy(ctx_, config_, bearer_));
    Clock clock{[this] { return now_; },
                [this](const commons::Context& ctx, commons::Duration d) {
                  {
                    std::lock_guard lock(mu_);
                    waits_.push_back(d);
                  }
                  // The start time passes at once; the removal's short wait is waited for real.
                  return d <= 2s ? ctx.SleepFor(d) : commons::Status();
                }};
    tests_ = NewInspectTrackerService(ctx_, bearer_, config_, *access, nullptr,
                                      tracker_pb::UsageResource::NewStub(TrustedTlsChannel()),
                                      keys, store_, engine_, trackerService_, std::move(clock));
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : Log().Lines()) std::cerr << line.text << "\n";
    }
    tests_.reset();
    engine_.reset();
    trackerService_.reset();
    peer_.reset();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  // A token that passes both the order check (tvmove) and the serving peer's path check (tvdep).
  std::string TestToken() const {
    const int64_t now = std::time(nullptr);
    auto token = pki_->TokenKey().Mint(
        {{"aud", {"tvmove@*", "tvdep@*"}},
         {"sub", "users/admin"},
         {"scp", "path.checksum:" + commons::crypto::primitives::Sha1Hex(kRealFile) + ":read api:*"},
         {"iat", now},
         {"exp", now + 3600},
         {"jti", "net"}});
    EXPECT_TRUE(token) << token.error().message();
    return token ? *token : "";
  }

  void ServeFromFakePeer(const std::string& content) {
    peer_ = client::testing::FakePeer::Start(pki_);
    ASSERT_NE(peer_, nullptr);
    peer_->Serve(kRealFile, content);
    auto reply = std::make_shared<tracker_pb::GetPeersInfoResponse>();
    auto* info = reply->add_peers();
    info->set_client_url(peer_->Address());
    info->set_peer_id(peer_->Address());
    info->set_peer_type(tracker_pb::PeerInfo::SEEDER);
    info->set_bitfield(std::string(1, '\x03'));  // two pieces
    reply->set_size(static_cast<int64_t>(content.size()));
    reply->set_checksum(*commons::crypto::primitives::HexDecode(
        commons::crypto::primitives::Sha256Hex(content)));
    tracker_->SetReply("PeersInfo", reply);
  }

  std::string watch_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  tracker::TrackerServicePtr trackerService_;
  peer::download::send::DownloadServicePtr engine_;
  std::unique_ptr<client::testing::FakePeer> peer_;
  NetworkInspectTrackerServicePtr tests_;
  int64_t now_ = 1'700'000'000'000'000'000;
  std::mutex mu_;
  std::vector<commons::Duration> waits_;
};

TEST_F(FullFlowTest, RealFileIsRemovedFetchedReportedAndRemovedAgain) {
  const std::string content = commons::crypto::primitives::RandomBytes(3 * 1048576 + 5).value();
  ServeFromFakePeer(content);
  // An old copy held complete: the order removes it first.
  const std::string held = watch_ + "/" + kRealFile;
  std::filesystem::create_directories(std::filesystem::path(held).parent_path());
  std::ofstream(held, std::ios::binary) << "old copy";
  ASSERT_TRUE(store_->FileState(ctx_, kRealFile, held));

  tracker_pb::PeerNetworkInspectDescriptor order;
  order.set_name("real");
  order.set_test_token(TestToken());
  order.set_filepath(kRealFile);
  order.set_delete_file(true);
  order.set_time_to_start(now_ + 10'000'000'000);
  tests_->Observe(ctx_, order);

  auto reports = tracker_->Calls("ReportTestSummaries");
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = dynamic_cast<const tracker_pb::TestSummariesRequest&>(*reports[0].request);
  EXPECT_EQ(report.test_name(), "real");
  ASSERT_EQ(report.summaries_size(), 1);
  EXPECT_EQ(report.summaries(0).target_peer_url(), "");
  EXPECT_EQ(report.summaries(0).pieces_duration_size(), 2);
  EXPECT_EQ(report.summaries(0).err(), "") << report.summaries(0).err();
  // The download went through the engine with the order's token.
  EXPECT_GE(peer_->PieceCalls(0), 1);
  EXPECT_GE(peer_->PieceCalls(1), 1);

  // Removed before the download, and again deleteFileWaitMillis after the last block.
  ASSERT_TRUE(tracker_->WaitForCalls("ReportDeletedFile", 2, 10s));
  EXPECT_FALSE(std::filesystem::exists(held));
  auto state = store_->FileStateIfExist(ctx_, kRealFile);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find(waits_.begin(), waits_.end(),
                      commons::Duration(std::chrono::milliseconds(kDeleteWaitMillis))),
            waits_.end());
  EXPECT_NE(std::find(waits_.begin(), waits_.end(), commons::Duration(10s)), waits_.end());
}

}  // namespace
}  // namespace p2p::client::network_inspect
