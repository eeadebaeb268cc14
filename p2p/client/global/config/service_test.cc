#include "p2p/client/global/config/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"

namespace p2p::client::config {
namespace {

using commons::log::Level;
using std::chrono::seconds;

ExtractedValue UploadLimit(const ClientConfig& c) { return c.GetUploadRateLimit(); }
ExtractedValue ReportInterval(const ClientConfig& c) { return c.GetReportAvailabilityInterval(); }

constexpr std::string_view kUploadOnly = "p2p:\n  peer:\n    uploadRateLimitKb: 1024\n";

class ConfigServiceTest : public ::testing::Test {
 protected:
  ConfigServiceTest()
      : service_(NewService(bearer_, NewClientConfig(ClientConfigBuilder().BuildStatic(),
                                                     NewProvisionalDynamicConfig()))) {}

  // Registers a listener under `name` that keeps the revisions of each call. One with extractors
  // checks that its info line came first.
  void Listen(const std::string& name, std::vector<ValueExtractor> extractors = {}) {
    const bool announced = !extractors.empty();
    service_->RegisterUpdateListener(
        name,
        [this, name, announced](const SnapshotPtr& old, const SnapshotPtr& updated) {
          const std::string revision = std::to_string(updated->GetRevision());
          if (announced) {
            EXPECT_EQ(bearer_.logger
                          ->Find(Level::kInfo,
                                 "Updating " + name + " using config of revision " + revision + ":")
                          .size(),
                      1u);
          }
          calls_.push_back(name + ":" + std::to_string(old->GetRevision()) + "->" + revision);
        },
        std::move(extractors));
  }

  commons::Status Apply(int64_t revision, std::string_view bytes) {
    return service_->UpdateBytes(commons::Context::Background(), revision, bytes);
  }

  testutil::RecordingBearer bearer_;
  ServicePtr service_;
  std::vector<std::string> calls_;
};

TEST_F(ConfigServiceTest, AFreshServiceAnswersFromItsFirstConfiguration) {
  SnapshotPtr first = service_->GetSnapshot();
  EXPECT_EQ(first->GetRevision(), 0);
  EXPECT_EQ(service_->GetConfig(), first->GetConfig());
  EXPECT_EQ(service_->GetConfig()->GetMaximumFilesToKeep(), 2147483647);
  EXPECT_EQ(service_->GetConfig()->GetMaximumCallTimeout(), seconds(30));
}

TEST_F(ConfigServiceTest, AManagedDocumentReplacesTheDynamicPartAndCallsItsListeners) {
  Listen("fileUploadRateLimit", {UploadLimit});
  Listen("availabilityReportInterval", {ReportInterval});
  Listen("rewriteRules");
  static_config::ClientConfigPtr staticPart = service_->GetConfig()->GetStaticConfig();

  ASSERT_TRUE(Apply(5, kUploadOnly));
  SnapshotPtr five = service_->GetSnapshot();
  EXPECT_EQ(five->GetRevision(), 5);
  EXPECT_EQ(five->GetConfig()->GetUploadRateLimit(), 1024);
  // Everything else of the managed part is back at its default, the provisional limits too.
  p2p::common::config::ClientConfigImpl onlyUpload;
  onlyUpload.UploadRateLimitKb = 1024;
  EXPECT_EQ(dynamic_cast<const p2p::common::config::ClientConfigImpl&>(
                *five->GetConfig()->GetDynamicConfig()),
            onlyUpload);
  EXPECT_EQ(five->GetConfig()->GetMaximumFilesToKeep(), 50);
  EXPECT_EQ(five->GetConfig()->GetStaticConfig(), staticPart);

  std::sort(calls_.begin(), calls_.end());
  EXPECT_EQ(calls_, (std::vector<std::string>{"fileUploadRateLimit:0->5", "rewriteRules:0->5"}));
  EXPECT_EQ(bearer_.logger->Find(Level::kInfo, "Updating "),
            (std::vector<std::string>{
                "Updating fileUploadRateLimit using config of revision 5: 0 -> 1024; "}));
  EXPECT_EQ(bearer_.logger->Find(Level::kInfo, "Updated with"),
            (std::vector<std::string>{"Updated with peer configuration of revision 5"}));

  // The same values again: only the listeners without extractors hear of it.
  calls_.clear();
  bearer_.logger->Clear();
  ASSERT_TRUE(Apply(6, kUploadOnly));
  EXPECT_EQ(calls_, (std::vector<std::string>{"rewriteRules:5->6"}));
  EXPECT_TRUE(bearer_.logger->Find(Level::kInfo, "Updating ").empty());

  // A lower revision is applied like any other.
  ASSERT_TRUE(Apply(3, "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 2000\n"));
  EXPECT_EQ(service_->GetSnapshot()->GetRevision(), 3);
  EXPECT_EQ(bearer_.logger->Find(Level::kInfo, "Updating "),
            (std::vector<std::string>{
                "Updating availabilityReportInterval using config of revision 3: 5s -> 2s; ",
                "Updating fileUploadRateLimit using config of revision 3: 1024 -> 0; "}));
}

TEST_F(ConfigServiceTest, ADocumentThatDoesNotDecodeChangesNothing) {
  Listen("rewriteRules");
  ASSERT_TRUE(Apply(5, kUploadOnly));
  calls_.clear();
  SnapshotPtr before = service_->GetSnapshot();
  for (std::string_view bad : {std::string_view("p2p:\n  peer:\n    uploadRateLimitKb: lots\n"),
                               std::string_view("p2p: [unclosed\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Apply(9, bad));
    EXPECT_EQ(service_->GetSnapshot(), before);
    EXPECT_EQ(service_->GetConfig()->GetUploadRateLimit(), 1024);
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(ConfigServiceTest, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  ASSERT_TRUE(Apply(2,
                    "p2p:\n  peer:\n    futureKey: 1\n    DOWNLOADRATELIMITKB: 64\n"
                    "    numberOfDownloadFromPeerWorkers: 3\n  other: x\nshared: {}\n"));
  EXPECT_EQ(service_->GetConfig()->GetDownloadRateLimit(), 64);
  EXPECT_EQ(service_->GetConfig()->GetMaximumPeersToServe(), 24);
  // An empty document is all defaults.
  ASSERT_TRUE(Apply(3, ""));
  EXPECT_EQ(service_->GetConfig()->GetDownloadRateLimit(), 0);
  EXPECT_EQ(service_->GetSnapshot()->GetRevision(), 3);
}

TEST_F(ConfigServiceTest, TheFirstListenerUnderANameStays) {
  Listen("leanTrackerService");
  service_->RegisterUpdateListener(
      "leanTrackerService",
      [this](const SnapshotPtr&, const SnapshotPtr&) { calls_.push_back("second"); });
  EXPECT_EQ(bearer_.logger->Find(Level::kDebug, "Registered update listener for "),
            (std::vector<std::string>{"Registered update listener for leanTrackerService"}));
  service_->Update(commons::Context::Background(), 1, nullptr);
  EXPECT_EQ(calls_, (std::vector<std::string>{"leanTrackerService:0->1"}));
}

TEST_F(ConfigServiceTest, AThrowingListenerDoesNotStopTheOthers) {
  service_->RegisterUpdateListener(
      "a", [](const SnapshotPtr&, const SnapshotPtr&) { throw std::runtime_error("boom"); });
  Listen("b");
  service_->Update(commons::Context::Background(), 1, nullptr);
  EXPECT_EQ(calls_, (std::vector<std::string>{"b:0->1"}));
  EXPECT_EQ(bearer_.logger->Find(Level::kError, "boom").size(), 1u);
}

TEST_F(ConfigServiceTest, TheSupplierFollowsTheCurrentSnapshot) {
  p2p::common::config::CommonConfigSupplier supplier = NewCommonConfigSupplier(service_);
  EXPECT_EQ(supplier()->GetUploadRateLimit(), 0);
  ASSERT_TRUE(Apply(1, kUploadOnly));
  EXPECT_EQ(supplier()->GetUploadRateLimit(), 1024);
}

}  // namespace
}  // namespace p2p::client::config
