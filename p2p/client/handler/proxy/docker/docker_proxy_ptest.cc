// Image pulls through the docker proxy: the real HTTP front and docker handler, Depotry played by
// depotry-sim over a real docker-registry, the token calls by the real peer auth service, skopeo
// as the registry client, and a download-and-send stand-in that serves blobs from the sim's
// storage and logs each path.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/handler/proxy/docker/docker_proxy.h"
#include "p2p/client/handler/proxy/docker/docker_proxy_testutil.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/depotry/depotry_client.h"
#include "p2p/common/protocols/call_metadata.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/docker_registry.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/oci_image.h"

namespace p2p::client::handler::proxy::docker {
namespace {

namespace primitives = commons::crypto::primitives;
using commons::http::header::Header;
using p2p::common::authentication::DepotryReply;
using p2p::common::handler::InternalContext;

constexpr char kUser[] = "puller:secret";

// The relay to Depotry: the tracker's Depotry client called in-process, with the override base
// naming the front.
class DirectRelay final : public testutil::TestReverseProxy {
 public:
  explicit DirectRelay(p2p::common::authentication::ClientPtr depotry)
      : depotry_(std::move(depotry)) {}

  DepotryReply DoRequest(InternalContext& ctx, std::string_view method, std::string body,
                         Header& headers, std::string_view requestUri) override {
    headers.Set("X-Tarvos-Override-Base-Url", base);
    DepotryReply reply = depotry_->DoRequest(ctx, method, std::move(body), headers, requestUri);
    if (reply.error) std::cerr << "relay of " << requestUri << ": " << reply.error->Verbose() << "\n";
    return reply;
  }

  std::string base;

 private:
  p2p::common::authentication::ClientPtr depotry_;
};

class NoVerifier final : public p2p::common::authentication::TokenVerifier {
 public:
  commons::Result<access_client::models::VerifyResult> VerifyToken(
      const commons::Context&, const std::string&,
      const access_client::models::ServiceId&) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
};

// Serves a blob path from the sim's storage once the download token names it.
class StorageBlobs final : public p2p::client::peer::download::send::Service {
 public:
  explicit StorageBlobs(standins::testing::DepotrySim& sim) : sim_(sim) {}

  commons::Status DownloadFromPeersAndSendToClient(
      const commons::Context& ctx, const std::string&, const std::string& path, const std::string&,
      p2p::client::peer::download::send::SendContentFunc sink, bool) override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    }
    std::string token;
    for (auto& [k, v] : access_client::traceid_appender::OutgoingMetadata(ctx)) {
      if (k == p2p::common::protocols::kUserAuthKey) token = v;
    }
    auto claims = nlohmann::json::parse(
        primitives::Base64UrlDecode(
            token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1), false)
            .value_or("null"),
        nullptr, false);
    if (!claims.is_object() ||
        claims.value("scp", "").find("path.checksum:" + primitives::Sha1Hex(path) + ":read") ==
            std::string::npos) {
      return commons::Unexpected(commons::Errorf("token does not name %s", path));
    }
    auto info = standins::testing::Fetch(
        {.url = sim_.Url("/api/storage/" + path), .headers = sim_.AuthHeaders()});
    if (!info || info->status != 200) {
      return commons::Unexpected(commons::Errorf("no blob %s", path));
    }
    const std::string sha256 = nlohmann::json::parse(info->body, nullptr, false)["checksums"].value(
        "sha256", "");
    auto got = standins::testing::Fetch(
        {.url = sim_.Url("/api/binary/services/file/" + sha256), .headers = sim_.AuthHeaders()});
    if (!got || got->status != 200) return commons::Unexpected(commons::Errorf("no blob %s", path));
    const std::string& bytes = got->body;
    for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
      auto piece =
          p2p::client::peer::download::clients::PieceData::FromString(bytes.substr(at, 1 << 20));
      if (auto sent = sink(piece, static_cast<int64_t>(bytes.size())); !sent) return sent;
    }
    return {};
  }

  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  standins::testing::DepotrySim& sim_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class DockerPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = standins::testing::DockerRegistry::Start();
    ASSERT_TRUE(registry) << registry.error().message();
    registry_ = std::move(*registry);
    auto sim = standins::testing::DepotrySim::Start(
        {.user = kUser, .registry = registry_->base_url()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto image = standins::testing::MakeOciImage(std::filesystem::path(dir_.path()) / "oci",
                                                 "1.0", {3 << 20, 1 << 20});
    ASSERT_TRUE(image) << image.error().message();
    image_ = *image;
    Push("oci:" + image_.layout + ":1.0", RegistryRef("docker-local/app:1.0"));

    auto builder = p2p::client::config::ClientConfigBuilder().Http(true).DepotryUrl(
        sim_->Url("/depotry"));
    // The builder derives no Depotry URL parts: the sim is Depotry's scheme, host and port.
    auto staticPart = std::dynamic_pointer_cast<p2p::client::config::static_config::ClientConfigImpl>(
        builder.BuildStatic());
    ASSERT_TRUE(staticPart);
    staticPart->DepotryUrlCore = sim_->Url("");
    auto config = p2p::client::config::NewClientConfig(staticPart, builder.BuildDynamic());
    configService_ = p2p::client::config::NewService(bearer_, config);
    auto depotry = p2p::common::depotry::NewHttpClient(commons::Context::Background(), bearer_,
                                                       *config);
    relay_ = std::make_shared<DirectRelay>(depotry);
    auto auth = p2p::common::authentication::NewPeerAuthService(
        config, bearer_, std::make_shared<NoVerifier>(), depotry);
    blobs_ = std::make_shared<StorageBlobs>(*sim_);
    auto front = testutil::DockerFront::Start(configService_, bearer_.logger, blobs_, auth, relay_,
                                              *bundles_);
    ASSERT_TRUE(front) << front.error().message();
    docker_ = std::move(*front);
    front_ = commons::Sprintf("127.0.0.1:%d", static_cast<int>(docker_->Port()));
    relay_->base = "http://" + front_;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : bearer_.logger->Lines()) {
        if (line.level >= commons::log::Level::kInfo) std::cerr << "log: " << line.text << "\n";
      }
    }
    docker_.reset();
  }

  std::string RegistryRef(const std::string& name) {
    return commons::Sprintf("docker://127.0.0.1:%d/%s", static_cast<int>(registry_->port()), name);
  }

  void Push(const std::string& from, const std::string& to,
            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"copy", "--dest-tls-verify=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {from, to});
    auto pushed = standins::testing::RunSkopeo(args);
    ASSERT_TRUE(pushed && pushed->exit_code == 0) << (pushed ? pushed->output : "");
  }

  // Pulls docker-local/app:1.0 through the front into a dir: layout and checks what arrived:
  // every blob file holds the bytes its name states, and the manifest is the registry's.
  void PullAndCheck() {
    const std::filesystem::path out = std::filesystem::path(dir_.path()) / "pulled";
    auto pulled = standins::testing::RunSkopeo(
        {"copy", "--src-tls-verify=false", "--src-creds", kUser,
         "docker://" + front_ + "/docker-local/app:1.0", "dir:" + out.string()});
    ASSERT_TRUE(pulled && pulled->exit_code == 0) << (pulled ? pulled->output : "");
    int blobsSeen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      if (name == "manifest.json") {
        EXPECT_EQ(bytes.str(), image_.manifest);
      } else if (name != "version") {
        EXPECT_EQ(primitives::Sha256Hex(bytes.str()), name);
        ++blobsSeen;
      }
    }
    EXPECT_EQ(blobsSeen, 3);
  }

  // Requests of one route that reached the sim, by raw target.
  std::vector<std::string> SimTargets(const std::string& route) {
    std::vector<std::string> out;
    auto journal = sim_->Journal();
    if (!journal) return out;
    for (const auto& entry : *journal) {
      if (entry.value("route", "") == route) out.push_back(entry.value("target", ""));
    }
    return out;
  }

  p2p::client::config::testutil::RecordingBearer bearer_;
  commons::sysconfig::testutil::TempDir dir_;
  std::unique_ptr<standins::testing::DockerRegistry> registry_;
  std::unique_ptr<standins::testing::DepotrySim> sim_;
  standins::testing::OciImage image_;
  p2p::client::config::ServicePtr configService_;
  std::shared_ptr<DirectRelay> relay_;
  std::shared_ptr<StorageBlobs> blobs_;
  std::unique_ptr<p2p::common::bundles::ReleaseBundleMap> bundles_ =
      p2p::common::bundles::NewReleaseBundleMap(
          [](const std::string&, p2p::common::bundles::State) { return commons::Status(); });
  std::unique_ptr<testutil::DockerFront> docker_;
  std::string front_;
};

TEST_F(DockerPullTest, SkopeoPullsThroughTheFrontWithBlobsFromThePeers) {
  ASSERT_NO_FATAL_FAILURE(PullAndCheck());

  // Each blob came from the peer network under its ValidFor path, with no token call.
  std::vector<std::string> paths = blobs_->Paths();
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> want;
  for (const std::string& d :
       {image_.config_digest, image_.layer_digests[0], image_.layer_digests[1]}) {
    want.push_back("docker-local/app/sha256__" + d.substr(7));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
  EXPECT_TRUE(SimTargets("token_filename").empty());
  EXPECT_EQ(SimTargets("registry_p2p"),
            std::vector<std::string>{"/v2/docker-local/app/manifests/1.0/p2p"});
  for (const std::string& t : SimTargets("registry_token")) {
    EXPECT_EQ(t, "/v2/token") << "the query never reaches Depotry";
  }
}

TEST_F(DockerPullTest, BlobWithoutTokenAsksDepotryThenPassesThrough) {
  // No manifest was asked for, so no token is cached and the sim indexed nothing.
  const std::string digest = image_.layer_digests[1];
  auto reply = standins::testing::Fetch(
      {.url = "http://" + front_ + "/v2/docker-local/app/blobs/" + digest + "?probe=1",
       .headers = {{"Authorization", "Basic " + primitives::Base64StdEncode(kUser)}}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ("sha256:" + primitives::Sha256Hex(reply->body), digest);
  EXPECT_TRUE(blobs_->Paths().empty());

  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  bool asked = false, relayed = false;
  for (const auto& entry : *journal) {
    if (entry.value("route", "") == "token_filename") {
      asked = true;
      auto body = nlohmann::json::parse(entry.value("body", "{}"), nullptr, false);
      EXPECT_EQ(body.value("repoKey", ""), "docker-local");
      EXPECT_EQ(body.value("filename", ""), "sha256__" + digest.substr(7));
    }
    if (entry.value("route", "") == "registry_relay") {
      relayed = true;
      EXPECT_EQ(entry.value("target", ""), "/v2/docker-local/app/blobs/" + digest + "?probe=1");
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(relayed);
}

TEST_F(DockerPullTest, PushThroughTheFrontLandsInTheRegistry) {
  Push("oci:" + image_.layout + ":1.0", "docker://" + front_ + "/docker-local/pushed:2.0",
       {"--dest-creds", kUser});
  auto tags = standins::testing::Fetch(
      {.url = registry_->base_url() + "/v2/docker-local/pushed/tags/list"});
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->status, 200);
  EXPECT_NE(tags->body.find("\"2.0\""), std::string::npos) << tags->body;
}

TEST_F(DockerPullTest, RegistryChecksAndHeadsAreAnsweredFromCacheButMissingManifestsAreNot) {
  // The registry offers an OCI manifest only to a client that accepts one.
  const standins::testing::HeaderList creds = {
      {"Authorization", "Basic " + primitives::Base64StdEncode(kUser)},
      {"Accept", "application/vnd.oci.image.manifest.v1+json"}};
  auto get = [&](const std::string& method, const std::string& target) {
    auto reply = standins::testing::Fetch(
        {.method = method, .url = "http://" + front_ + target, .headers = creds});
    EXPECT_TRUE(reply) << target;
    return reply.value_or(standins::testing::FetchResponse{});
  };
  for (int i = 0; i < 2; ++i) {
    auto base = get("GET", "/v2/");
    EXPECT_EQ(base.status, 200) << "the sim takes the Basic credentials";
  }
  std::string tokens[2];
  tokens[0] = get("GET", "/v2/token?scope=repository:docker-local/app:pull").body;
  tokens[1] = get("GET", "/v2/token?scope=repository:docker-local/other:pull").body;
  EXPECT_EQ(tokens[0], tokens[1]);
  for (int i = 0; i < 2; ++i) {
    auto head = get("HEAD", "/v2/docker-local/app/manifests/1.0");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto missing = get("GET", "/v2/docker-local/app/manifests/9.9");
    EXPECT_EQ(missing.status, 404);
  }
  EXPECT_EQ(SimTargets("registry_base").size(), 1u);
  EXPECT_EQ(SimTargets("registry_token"), std::vector<std::string>{"/v2/token"});
  EXPECT_EQ(SimTargets("registry_relay"),
            std::vector<std::string>{"/v2/docker-local/app/manifests/1.0"});
  EXPECT_EQ(SimTargets("registry_p2p"),
            (std::vector<std::string>{"/v2/docker-local/app/manifests/9.9/p2p",
                                      "/v2/docker-local/app/manifests/9.9/p2p"}));
}

TEST_F(DockerPullTest, CompressedManifestAnswersAreNeverAskedFor) {
  // The sim compresses the p2p answer of every request that accepts gzip.
  auto fault = sim_->AddFault({{"method", "GET"},
                               {"path", "/v2/docker-local/app/manifests/1.0/p2p"},
                               {"gzip", true},
                               {"count", "always"}});
  ASSERT_TRUE(fault) << fault.error().message();
  ASSERT_NO_FATAL_FAILURE(PullAndCheck());
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  int p2pCalls = 0;
  for (const auto& entry : *journal) {
    if (entry.value("route", "") != "registry_p2p") continue;
    ++p2pCalls;
    for (const auto& header : entry["headers"]) {
      EXPECT_NE(commons::http::header::CanonicalHeaderKey(header.value("name", "")),
                "Accept-Encoding");
    }
  }
  EXPECT_EQ(p2pCalls, 1);
}

TEST_F(DockerPullTest, LatestBundleTagNeedsDepotrysConsentToTheCaller) {
  auto added = bundles_->AttemptToStoreBundleToAdd(p2p::common::bundles::NewInternalBundleDescriptor(
      "app-release", "7",
      {{"docker-local/app/1.9.0/manifest.json", "", ""},
       {"docker-local/app/2.0.0-rc.1/manifest.json", "", ""},
       {"docker-local/app/latest/manifest.json", "", ""}},
      {}, "", p2p::common::bundles::Action::Add));
  ASSERT_TRUE(added.has_value());
  const std::string url = "http://" + front_ + "/api/v1/peer/docker/bundle/latest/docker-local%252Fapp";
  auto latest = standins::testing::Fetch(
      {.url = url, .headers = {{"Authorization", "Basic " + primitives::Base64StdEncode(kUser)}}});
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->status, 200);
  EXPECT_EQ(nlohmann::json::parse(latest->body, nullptr, false),
            nlohmann::json({{"tag", "2.0.0-rc.1"}}));

  auto fault = sim_->AddFault(
      {{"method", "GET"}, {"path", "/v2/token"}, {"status", 401}, {"body", "who are you"}});
  ASSERT_TRUE(fault) << fault.error().message();
  auto refused = standins::testing::Fetch(
      {.url = url, .headers = {{"Authorization", "Basic " + primitives::Base64StdEncode("x:y")}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "who are you");
}

}  // namespace
}  // namespace p2p::client::handler::proxy::docker
