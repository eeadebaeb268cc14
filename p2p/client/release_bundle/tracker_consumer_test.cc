// The service as the tracker client's release-bundle consumer, the way the start-up wires it: a
// bundle announced in every availability reply is fetched once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "p2p/client/release_bundle/service.h"
#include "p2p/client/release_bundle/service_testutil.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "standins/testing/openpgp_keys.h"

namespace p2p::client::release_bundle {
namespace {

using namespace std::chrono_literals;
using commons::log::Level;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;

class BundleConsumerTest : public client::testing::TrackerTestBase {
 protected:
  void TearDown() override {
    if (trackerService_) trackerService_->Close(ctx_);
    trackerService_.reset();
    bundles_.reset();
  }

  std::shared_ptr<testutil::FakeDownloadSend> fake_ = std::make_shared<testutil::FakeDownloadSend>();
  tracker::TrackerServicePtr trackerService_;
  ServicePtr bundles_;
};

TEST_F(BundleConsumerTest, BundleInEveryReplyIsFetchedOnce) {
  const auto& rsa = standins::testing::OpenPgpKey::Rsa2048();
  standins::common::Json payload = {
      {"id", ""},
      {"name", "rb"},
      {"version", "2.0"},
      {"artifacts",
       {{{"repo_path", "generic-local/a.bin"}, {"checksum", "c1"}},
        {{"repo_path", "generic-local/b.bin"}, {"checksum", "c2"}}}}};
  auto token = rsa.Sign("k1", "RS256", payload);
  ASSERT_TRUE(token) << token.error().message();

  auto registered = std::make_shared<tracker_pb::RegisterPeerResponse>();
  registered->mutable_peer_config()->set_revision(1);
  registered->mutable_peer_config()->set_bytes(
      "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 100\n    maximumErrorDelayMillis: 32\n"
      "    releaseBundleKeys:\n      k1: " +
      rsa.KeyMapValue() + "\n");
  tracker_->SetReply("RegisterPeer", registered);
  auto available = std::make_shared<tracker_pb::PeerAvailableResponse>();
  auto* bundle = available->add_opaque_release_bundles();
  bundle->set_action(1);
  bundle->set_token(*token);
  bundle->add_file_download_tokens("ta");
  bundle->add_file_download_tokens("tb");
  tracker_->SetReply("PeerAvailable", available);

  const std::string watch = home_.Path() + "/watch";
  std::filesystem::create_directories(watch);
  auto config = NewConfigService(Builder()
                                     .WatchFolder(watch)
                                     .ReportAvailabilityIntervalMillis(100)
                                     .MaximumErrorDelayMillis(32)
                                     .MaximumCallTimeoutMillis(5000));
  auto store = storage::file::NewBitfieldStorageService(ctx_, config, bearer_);
  auto keys = std::make_shared<client::testing::FixedSystemToken>("peer-token");
  std::shared_ptr<common::bundles::ReleaseBundleMap> map = common::bundles::NewReleaseBundleMap(
      [](const std::string&, common::bundles::State) { return commons::Status(); });
  bundles_ = NewService(bearer_, fake_, store, keys, config, map);
  trackerService_ = tracker::NewTrackerService(
      ctx_, config, bearer_, store, std::make_shared<client::testing::FixedRoots>(pki_->CaPem()),
      keys,
      tracker::NewTrackerConnector(tracker_pb::PeerTrackingResource::NewStub(TrustedTlsChannel()),
                                   tracker_->TlsAddress()),
      std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
  trackerService_->SetReleaseBundleConsumer(
      ctx_, [bundles = bundles_](const commons::Context& ctx,
                                 common::bundles::InternalBundleDescriptorPtr descriptor) {
        bundles->ProcessDistributedReleaseBundle(ctx, std::move(descriptor));
      });

  ASSERT_TRUE(trackerService_->RegisterOnTracker(ctx_));
  // The third report leaves after the second reply, with the same bundle, was handled.
  ASSERT_TRUE(tracker_->WaitForCalls("PeerAvailable", 3, 10s));
  ASSERT_TRUE(fake_->WaitForFinished(2));
  trackerService_->Close(ctx_);
  trackerService_.reset();
  bundles_.reset();

  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> paths;
  for (const auto& call : calls) {
    paths.insert(call.path);
    EXPECT_EQ(call.clientAddress, "release-bundle-rb:2.0");
    const std::string want = call.path == "generic-local/a.bin" ? "ta" : "tb";
    EXPECT_EQ(call.metadata, (access_client::traceid_appender::Metadata{
                                 {"user-auth", want}, {"system-auth", "peer-token"}}));
  }
  EXPECT_EQ(paths, (std::set<std::string>{"generic-local/a.bin", "generic-local/b.bin"}));
  EXPECT_GE(bearer_.logger->Find(Level::kTrace, "Bundle downloading was already called for rb:2.0")
                .size(),
            1u);
  EXPECT_EQ(bearer_.logger->Find(Level::kInfo, "Successfully finished downloading all 2 files")
                .size(),
            1u);
}

}  // namespace
}  // namespace p2p::client::release_bundle
