#include "p2p/tracker/rest/peers_config_routes.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/rest/fake_auth_testutil.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/rest/tracker_handler_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/ha/ha_service.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace p2p::tracker::rest {
namespace {

namespace cc = p2p::common::config;
namespace peer_config = p2p::tracker::client::config;
using platform::http::testing::Fetch;

// The tracker's REST frame with the configuration routes over a real service and a fake store,
// served on a loopback port.
class PeersConfigRoutesTest : public ::testing::Test {
 protected:
  PeersConfigRoutesTest() {
    auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    config->NodeId = "node-a";
    // The configuration routes are the leader's: this node leads.
    store->Put("leader_tracker", R"({"address":"a:8852","node_id":"node-a"})");
    auto ha = p2p::tracker::service::ha::NewHaService(commons::Context::Background(), bearer,
                                                      config, nullptr, store, {});
    service = peer_config::NewService(
        commons::Context::Background(), bearer, config, store,
        peer_config::file::NewService(bearer, etc.path()), nullptr, nullptr,
        [this](int64_t) { return ++revision; }, cc::DefaultClientConfigValidator());
    auto handler = InitTrackerHttpRouter(
        commons::Context::Background(), bearer.GetLogger("rest"), {"tvmove", "node-a"},
        NewTrackerHandler(config, bearer, ha, service, uploads.path()),
        std::make_shared<testing::FakeTrackerAuth>());
    server = platform::http::NewServer({.host = "127.0.0.1", .port = 0}, handler);
    EXPECT_TRUE(server->Start());
    serving = std::thread([this] { (void)server->Serve(); });
    url = "http://127.0.0.1:" + std::to_string(server->port()) +
          "/api/v3/p2p/tracker/peers/configuration";
  }
  ~PeersConfigRoutesTest() override {
    server->Shutdown();
    serving.join();
  }

  commons::Result<platform::http::testing::Reply> Post(const std::string& body,
                                                       const std::string& contentType) {
    return Fetch("POST", url, {"Authorization: Bearer t", "Content-Type: " + contentType}, body);
  }
  int64_t PublishedRevision() {
    auto snap = service->GetSnapshot();
    return snap ? (*snap)->GetRevision() : -1;
  }

  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::service::ha::FakePlatformConfig> store =
      std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
  commons::sysconfig::testutil::TempDir etc;
  commons::sysconfig::testutil::TempDir uploads;
  std::atomic<int64_t> revision{100};
  peer_config::ServicePtr service;
  std::unique_ptr<platform::http::Server> server;
  std::thread serving;
  std::string url;
};

std::string Form(std::string_view field, std::string_view content) {
  return "--b0undary\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=\"peer.yaml\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         std::string(content) + "\r\n--b0undary--\r\n";
}
constexpr const char* kUploadType = "multipart/form-data; boundary=b0undary";

TEST_F(PeersConfigRoutesTest, ReadsAnswer500WithoutAndTheYamlWithAPublishedDocument) {
  for (const std::string& path : {url, url + "/meta"}) {
    auto reply = Fetch("GET", path, {"Authorization: Bearer t"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500) << path;
    EXPECT_EQ(reply->body,
              R"({"errors":[{"status":500,"message":"error occured: no peer config was found"}]})");
  }

  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  auto meta = Fetch("GET", url + "/meta", {"Authorization: Bearer t"});
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_EQ(meta->Header("content-type"), "application/x-yaml; charset=utf-8");
  EXPECT_TRUE(
      meta->body.starts_with("revision: 1\nschemaVersion: 1.0.0\nconfig:\n  p2p:\n    peer:\n"))
      << meta->body;

  auto doc = Fetch("GET", url, {"Authorization: Bearer t"});
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->Header("content-type"), "application/x-yaml; charset=utf-8");
  EXPECT_EQ(doc->body, (*service->GetSnapshot())->ConfigBytes);
  EXPECT_TRUE(doc->body.starts_with("p2p:\n  peer:\n")) << doc->body;
}

TEST_F(PeersConfigRoutesTest, PostAnswersByWhatItParsedAndSaved) {
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  const std::string valid = "p2p:\n  peer:\n    maximumFilesToKeep: 7\n";
  const struct {
    const char* name;
    std::string body;
    std::string contentType;
    int status;
    const char* message;  // a part of the error body; null: no body
  } cases[] = {
      {"document", valid, "application/x-yaml", 200, nullptr},
      {"no content type", valid, "", 200, nullptr},
      {"json", R"({"p2p":{"peer":{"maximumFilesToKeep":8}}})", "application/json", 200, nullptr},
      {"whole stored document",
       "revision: 3\nschemaVersion: 1.0.0\nconfig:\n"
       "  p2p:\n    peer:\n      maximumFilesToKeep: 9\n",
       "application/x-yaml", 200, nullptr},
      {"unknown key", "p2p:\n  peer:\n    noSuchKey: 1\n", "application/x-yaml", 400, "noSuchKey"},
      {"repeated key", "p2p:\n  peer:\n    maximumFilesToKeep: 1\n    maximumFilesToKeep: 2\n",
       "application/x-yaml", 400, "maximumFilesToKeep"},
      {"wrong kind", "p2p:\n  peer:\n    maximumFilesToKeep: many\n", "application/x-yaml", 400,
       "maximumFilesToKeep"},
      {"report interval out of range", "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 49\n",
       "application/x-yaml", 400,
       "reportAvailabilityIntervalMillis must be in range: [50, 300000], but received: 49"},
      {"longer than 4 MiB", "# " + std::string(4 << 20, 'x') + "\n" + valid, "text/plain", 400,
       "error occured: "},
      {"upload", Form("peerConfig", valid), kUploadType, 200, nullptr},
      {"upload content type in capitals", Form("peerConfig", valid),
       "Multipart/Form-Data; boundary=b0undary", 200, nullptr},
      {"upload of an invalid document", Form("peerConfig", "p2p: {peer: {bogus: 1}}"), kUploadType,
       400, "bogus"},
      {"upload without the field", Form("config", valid), kUploadType, 400,
       R"({"errors":[{"status":400,"message":"error occured: no file was found for key peerConfig in request"}]})"},
      {"malformed upload", "--b0undary\r\nno header\r\n\r\nx", kUploadType, 400,
       "error occured: multipart: "},
  };
  for (const auto& c : cases) {
    const int64_t before = PublishedRevision();
    auto reply = Post(c.body, c.contentType);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
    if (c.message == nullptr) {
      EXPECT_EQ(reply->body, "") << c.name;
      EXPECT_GT(PublishedRevision(), before) << c.name;
    } else {
      EXPECT_NE(reply->body.find(c.message), std::string::npos) << c.name << ": " << reply->body;
      EXPECT_EQ(PublishedRevision(), before) << c.name;
    }
  }
  EXPECT_EQ((*(*service->GetConfig())).GetMaximumFilesToKeep(), 7);
  EXPECT_TRUE(std::filesystem::is_empty(uploads.path()));
}

TEST_F(PeersConfigRoutesTest, AFailedStoreWriteIs500) {
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  store->failWrites = true;
  auto reply = Post("p2p:\n  peer:\n    maximumFilesToKeep: 7\n", "application/x-yaml");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_NE(reply->body.find("error occured: store refuses writes"), std::string::npos)
      << reply->body;
}

TEST_F(PeersConfigRoutesTest, AnUploadBeyondMemoryGoesThroughAnUnnamedTemporaryFile) {
  ASSERT_TRUE(service->LoadInitial(commons::Context::Background()));
  // Comments make the file longer than what is kept in memory.
  const std::string big =
      "# " + std::string((4 << 20) + 100, 'c') + "\np2p:\n  peer:\n    maximumFilesToKeep: 11\n";
  auto reply = Post(Form("peerConfig", big), kUploadType);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ((*(*service->GetConfig())).GetMaximumFilesToKeep(), 11);
  EXPECT_TRUE(std::filesystem::is_empty(uploads.path()));
}

}  // namespace
}  // namespace p2p::tracker::rest
