// The docker proxy behind the real HTTP front, over a scripted relay to Depotry, a scripted token
// service and a download-and-send stand-in that serves blobs from memory and logs each path.
#include "p2p/client/handler/proxy/docker/docker_proxy.h"
#include "p2p/client/handler/proxy/docker/docker_proxy_testutil.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/client/traceid_appender/traceid_appender.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/bundles/release_bundle_map.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/common/packagetype/packagetype.h"
#include "platform/http/testing/client.h"

namespace p2p::client::handler::proxy::docker {
namespace {

using commons::http::header::Header;
using p2p::common::authentication::DepotryReply;
using p2p::common::authentication::PathToken;
using p2p::common::handler::InternalContext;
using platform::http::testing::Fetch;
using platform::http::testing::Reply;

// One exchange that reached Depotry through the relay.
struct Relayed {
  std::string method;
  std::string uri;
  Header headers;
  std::string body;
};

class ScriptedRelay final : public testutil::TestReverseProxy {
 public:
  using Script = std::function<DepotryReply(const Relayed&)>;
  explicit ScriptedRelay(Script script) : script_(std::move(script)) {}

  DepotryReply DoRequest(InternalContext&, std::string_view method, std::string body,
                         Header& headers, std::string_view requestUri) override {
    headers.Set("X-Tarvos-Override-Base-Url", "http://peer");
    Relayed call{std::string(method), std::string(requestUri), headers, std::move(body)};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    return script_(call);
  }

  std::vector<Relayed> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<Relayed> calls_;
};

class ScriptedAuth final : public p2p::common::authentication::PeerAuthService {
 public:
  struct Ask {
    std::string repoKey, fileName, authorization;
  };
  commons::Result<PathToken> GenerateTokenForBlob(const commons::Context&, std::string_view repoKey,
                                                  std::string_view fileName,
                                                  std::string_view authorization) override {
    std::lock_guard lock(mu);
    asks.push_back({std::string(repoKey), std::string(fileName), std::string(authorization)});
    return answer;
  }
  commons::Result<PathToken> GenerateTokenForFilePath(const commons::Context&, std::string_view,
                                                      std::string_view) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
  commons::Status AssertDownloadPathMatchToken(const commons::Context&, std::string_view) override {
    return {};
  }
  commons::Status AssertPeerSystemToken(const commons::Context&, std::string_view) override {
    return {};
  }

  std::mutex mu;
  std::vector<Ask> asks;
  commons::Result<PathToken> answer = commons::Unexpected(
      p2p::common::errors::NotFoundError(commons::Errorf("404 from Depotry")));
};

// Serves the blobs it holds in pieces of 1 MiB, and logs each download with what its context
// carried.
class BlobServer final : public p2p::client::peer::download::send::Service {
 public:
  struct Download {
    std::string path;
    std::map<std::string, std::string> metadata;
    std::string packageType;
  };

  commons::Status DownloadFromPeersAndSendToClient(
      const commons::Context& ctx, const std::string&, const std::string& path, const std::string&,
      p2p::client::peer::download::send::SendContentFunc sink, bool) override {
    Download d{path, {}, ""};
    for (auto& [k, v] : access_client::traceid_appender::OutgoingMetadata(ctx)) d.metadata[k] = v;
    d.packageType = p2p::common::packagetype::FromContext(ctx, logger);
    {
      std::lock_guard lock(mu);
      downloads.push_back(d);
    }
    auto it = blobs.find(path);
    if (it == blobs.end()) return commons::Unexpected(commons::Errorf("no peer has %s", path));
    const std::string& bytes = it->second;
    for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
      auto piece = p2p::client::peer::download::clients::PieceData::FromString(
          bytes.substr(at, 1 << 20));
      if (auto sent = sink(piece, static_cast<int64_t>(bytes.size())); !sent) return sent;
    }
    return {};
  }

  p2p::client::config::testutil::RecordingLogger logger;
  std::map<std::string, std::string> blobs;
  std::mutex mu;
  std::vector<Download> downloads;
};

constexpr std::string_view kManifest =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";

class DockerProxyTest : public ::testing::Test {
 protected:
  // Depotry as the relay sees it: registry base and token checks, manifests in p2p form.
  DepotryReply Depotry(const Relayed& call) {
    DepotryReply reply;
    if (call.uri == "/v2/") {
      reply.status = 401;
      reply.headers.Set("Www-Authenticate", "Bearer realm=\"http://peer/v2/token\"");
      reply.body = "unauthorized";
    } else if (call.uri == "/v2/token") {
      reply.status = tokenStatus_;
      reply.body = tokenStatus_ == 200 ? R"({"token":"reg"})" : "go away";
    } else if (call.uri == "/v2/docker-local/app/manifests/1.0/p2p") {
      reply.status = 200;
      reply.headers.Set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
      reply.headers.Set("Docker-Content-Digest", "sha256:m");
      reply.headers.Set("Content-Length", "999");
      reply.headers.Set("Content-Encoding", "gzip");
      reply.body = p2pBody_;
    } else if (call.uri == "/v2/docker-local/app/manifests/1.0" && call.method == "HEAD") {
      reply.status = 200;
      reply.headers.Set("Docker-Content-Digest", "sha256:m");
    } else if (call.uri == "/v2/failing/app/manifests/1.0/p2p") {
      reply.error = commons::Errorf("relay down");
      reply.status = 500;
    } else {
      reply.status = 404;
      reply.body = "nothing at " + call.uri;
    }
    return reply;
  }

  void SetUp() override { Start({}); }

  void Start(std::vector<p2p::client::config::RawTranslator> rules) {
    front_.reset();
    auto config = p2p::client::config::ClientConfigBuilder()
                      .Http(true)
                      .DepotryUrl("https://depotry.example:8082/depotry")
                      .Rewrite(std::move(rules))
                      .Build();
    configService_ = p2p::client::config::NewService(bearer_, config);
    relay_ = std::make_shared<ScriptedRelay>([this](const Relayed& c) { return Depotry(c); });
    auto front = testutil::DockerFront::Start(configService_, bearer_.logger, blobs_, auth_, relay_,
                                              *bundles_);
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    port_ = front_->Port();
  }

  void TearDown() override { front_.reset(); }

  Reply Get(const std::string& path, std::vector<std::string> headers = {},
            const std::string& method = "GET", const std::string& body = "") {
    auto reply = Fetch(method, commons::Sprintf("http://127.0.0.1:%d%s", port_, path), headers, body);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message());
    return reply.value_or(Reply{});
  }

  std::vector<std::string> RelayedUris() {
    std::vector<std::string> out;
    for (const Relayed& c : relay_->Calls()) out.push_back(c.method + " " + c.uri);
    return out;
  }

  std::string P2PBody(std::string_view manifest, std::string validFor, std::string token) {
    return nlohmann::json{{"ManifestV2", commons::crypto::primitives::Base64StdEncode(manifest)},
                          {"Token", token},
                          {"ValidFor", validFor}}
        .dump();
  }

  p2p::client::config::testutil::RecordingBearer bearer_;
  p2p::client::config::ServicePtr configService_;
  std::shared_ptr<ScriptedRelay> relay_;
  std::shared_ptr<ScriptedAuth> auth_ = std::make_shared<ScriptedAuth>();
  std::shared_ptr<BlobServer> blobs_ = std::make_shared<BlobServer>();
  std::unique_ptr<p2p::common::bundles::ReleaseBundleMap> bundles_ =
      p2p::common::bundles::NewReleaseBundleMap(
          [](const std::string&, p2p::common::bundles::State) { return commons::Status(); });
  std::unique_ptr<testutil::DockerFront> front_;
  uint16_t port_ = 0;
  int tokenStatus_ = 200;
  std::string p2pBody_ = P2PBody(
      kManifest, "docker-local/app/sha256__aa;docker-local/app/sha256__bb", "blob-token");
};

TEST_F(DockerProxyTest, TypicalPullNeedsOneDepotryCallPerKindAndNoBlobTokenCall) {
  const std::string creds = "Authorization: Basic dTpw";
  for (int i = 0; i < 2; ++i) {
    Reply base = Get("/v2/", {creds});
    EXPECT_EQ(base.status, 401);
    EXPECT_EQ(base.Header("www-authenticate"), "Bearer realm=\"http://peer/v2/token\"");
  }
  EXPECT_EQ(Get("/v2/token?scope=repository:a:pull", {creds}).body, R"({"token":"reg"})");
  EXPECT_EQ(Get("/v2/token?scope=repository:b:pull", {creds}).body, R"({"token":"reg"})");

  for (int i = 0; i < 2; ++i) {
    Reply manifest =
        Get("/v2/docker-local/app/manifests/1.0", {creds, "Accept-Encoding: gzip"});
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, kManifest);
    EXPECT_EQ(manifest.Header("content-type"), "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(manifest.Header("docker-content-digest"), "sha256:m");
    EXPECT_EQ(manifest.Header("content-encoding"), "");
    EXPECT_EQ(manifest.Header("content-length"), std::to_string(kManifest.size()));
  }

  blobs_->blobs["docker-local/app/sha256__aa"] = std::string(3 << 20, 'a') + "tail";
  Reply blob = Get("/v2/docker-local/app/blobs/sha256:aa", {creds});
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.Header("content-length"), std::to_string((3 << 20) + 4));
  EXPECT_EQ(blob.body, blobs_->blobs["docker-local/app/sha256__aa"]);

  EXPECT_EQ(RelayedUris(), (std::vector<std::string>{
                               "GET /v2/", "GET /v2/token",
                               "GET /v2/docker-local/app/manifests/1.0/p2p"}));
  EXPECT_EQ(relay_->Calls()[2].headers.Get("Accept-Encoding"), "");
  EXPECT_EQ(relay_->Calls()[2].headers.Get("Authorization"), "Basic dTpw");
  EXPECT_TRUE(auth_->asks.empty());
  ASSERT_EQ(blobs_->downloads.size(), 1u);
  const auto& d = blobs_->downloads[0];
  EXPECT_EQ(d.path, "docker-local/app/sha256__aa");
  EXPECT_EQ(d.metadata.at("user-auth"), "blob-token");
  EXPECT_EQ(d.metadata.at("system-auth"), "sys-token");
  EXPECT_EQ(d.packageType, "Docker");

  // Other credentials share nothing.
  EXPECT_EQ(Get("/v2/token", {"Authorization: Basic b3RoZXI="}).status, 200);
  EXPECT_EQ(relay_->Calls().size(), 4u);
}

TEST_F(DockerProxyTest, BlobWithoutCachedTokenAsksDepotryAndFallsBackByKind) {
  // Both target forms name the same repository key and blob name.
  for (const char* target : {"/depotry/api/docker/docker-local/v2/alpine/blobs/sha256:ab12?x=1",
                             "/v2/docker-local/alpine/blobs/sha256:ab12?x=1"}) {
    auth_->asks.clear();
    Reply reply = Get(target, {"Authorization: Bearer t"});
    ASSERT_EQ(auth_->asks.size(), 1u) << target;
    EXPECT_EQ(auth_->asks[0].repoKey, "docker-local");
    EXPECT_EQ(auth_->asks[0].fileName, "sha256__ab12");
    EXPECT_EQ(auth_->asks[0].authorization, "Bearer t");
    // Not found: passed through with its query.
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(relay_->Calls().back().uri, target);
  }
  EXPECT_EQ(bearer_.logger
                ->Find(commons::log::Level::kDebug,
                       "Error when generating token for repoKey: docker-local and and blob: "
                       "sha256__ab12 ")
                .size(),
            2u);

  struct Case {
    commons::Error error;
    int status;
  } cases[] = {
      {p2p::common::errors::UnauthorizedError(commons::Errorf("401")), 401},
      {p2p::common::errors::BadRequestError(commons::Errorf("400")), 400},
      {commons::Errorf("relay down"), 500},
  };
  const size_t relayed = relay_->Calls().size();
  for (const Case& c : cases) {
    auth_->answer = commons::Unexpected(c.error);
    Reply reply = Get("/v2/docker-local/alpine/blobs/sha256:ab12");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(relay_->Calls().size(), relayed);

  // A token from Depotry serves the blob but is not cached.
  auth_->answer = PathToken{"one-off", "docker-local/alpine/sha256__ab12"};
  blobs_->blobs["docker-local/alpine/sha256__ab12"] = "xyz";
  EXPECT_EQ(Get("/v2/docker-local/alpine/blobs/sha256:ab12").body, "xyz");
  EXPECT_EQ(Get("/v2/docker-local/alpine/blobs/sha256:ab12").body, "xyz");
  EXPECT_EQ(auth_->asks.size(), 6u);
  // A download that fails before any byte: 500.
  auth_->answer = PathToken{"t", "docker-local/alpine/missing"};
  EXPECT_EQ(Get("/v2/docker-local/alpine/blobs/sha256:ab12").status, 500);
}

TEST_F(DockerProxyTest, ManifestAnswersOtherThan200AreRelayedAndHeadsAreCached) {
  for (int i = 0; i < 2; ++i) {
    Reply missing = Get("/v2/docker-local/app/manifests/2.0");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "nothing at /v2/docker-local/app/manifests/2.0/p2p");
  }
  for (int i = 0; i < 2; ++i) {
    Reply head = Get("/v2/docker-local/app/manifests/1.0", {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("docker-content-digest"), "sha256:m");
    EXPECT_EQ(head.body, "");
  }
  EXPECT_EQ(RelayedUris(), (std::vector<std::string>{
                               "GET /v2/docker-local/app/manifests/2.0/p2p",
                               "GET /v2/docker-local/app/manifests/2.0/p2p",
                               "HEAD /v2/docker-local/app/manifests/1.0"}));
}

TEST_F(DockerProxyTest, BrokenManifestAnswersGive500) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* log;
  } cases[] = {
      {"not JSON", "<html>", 500, "Failed unmarshal manifest response"},
      {"member of another type", R"({"ManifestV2":1})", 500, "Failed unmarshal manifest response"},
      {"not base64", R"({"ManifestV2":"a_b-"})", 500, "Failed to decode manifest"},
      {"members in any case",
       R"({"manifestv2":"e30=","TOKEN":"t","validfor":"docker-local/app/sha256__cc"})", 200, ""},
  };
  for (const Case& c : cases) {
    p2pBody_ = c.body;
    bearer_.logger->Clear();
    Reply reply = Get("/v2/docker-local/app/manifests/1.0", {std::string("Authorization: ") + c.name});
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.status == 500) {
      EXPECT_EQ(reply.body, "") << c.name;
      EXPECT_EQ(bearer_.logger->Find(commons::log::Level::kError, c.log).size(), 1u) << c.name;
    } else {
      EXPECT_EQ(reply.body, "{}");
    }
  }
  blobs_->blobs["docker-local/app/sha256__cc"] = "cc";
  EXPECT_EQ(Get("/v2/docker-local/app/blobs/sha256:cc", {"Authorization: members in any case"}).body,
            "cc");
  EXPECT_TRUE(auth_->asks.empty());

  EXPECT_EQ(Get("/v2/failing/app/manifests/1.0").status, 500);
  EXPECT_EQ(bearer_.logger->Find(commons::log::Level::kError, "Failed to proxy request").size(), 1u);
}

TEST_F(DockerProxyTest, RewriteRulesAndDepotryHostDecideTheTarget) {
  Start({{"^(https?://[^/]+)/v2/library/(.*)$", "${1}/v2/docker-remote/library/$2"}});
  // A push passes through, rewritten, with its query and body.
  Reply put = Get("/v2/library/alpine/blobs/uploads/u1?digest=sha256:ff", {}, "PUT", "layer");
  EXPECT_EQ(put.status, 404);
  ASSERT_EQ(relay_->Calls().size(), 1u);
  EXPECT_EQ(relay_->Calls()[0].method, "PUT");
  EXPECT_EQ(relay_->Calls()[0].uri, "/v2/docker-remote/library/alpine/blobs/uploads/u1?digest=sha256:ff");
  EXPECT_EQ(relay_->Calls()[0].body, "layer");
  EXPECT_EQ(bearer_.logger
                ->Find(commons::log::Level::kTrace,
                       "Rewrite request from /v2/library/alpine/blobs/uploads/u1?digest=sha256:ff, "
                       "to https://depotry.example:8082/v2/docker-remote/library/alpine/")
                .size(),
            1u);

  Start({{"^http://", "::"}});
  EXPECT_EQ(Get("/v2/").status, 500);
  EXPECT_EQ(bearer_.logger->Find(commons::log::Level::kError, "Error rewriting url").size(), 1u);
}

TEST_F(DockerProxyTest, LatestBundleTagOnceDepotryAcceptsTheCaller) {
  auto added = bundles_->AttemptToStoreBundleToAdd(p2p::common::bundles::NewInternalBundleDescriptor(
      "b", "1",
      {{"docker-local/app/1.10.0/manifest.json", "", ""},
       {"docker-local/app/2.0.0-rc.1/manifest.json", "", ""}},
      {}, "", p2p::common::bundles::Action::Add));
  ASSERT_TRUE(added.has_value());
  Reply latest = Get("/api/v1/peer/docker/bundle/latest/docker-local%252Fapp");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(nlohmann::json::parse(latest.body), nlohmann::json({{"tag", "2.0.0-rc.1"}}));
  EXPECT_EQ(latest.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(Get("/api/v1/peer/docker/bundle/latest/other").body),
            nlohmann::json({{"tag", "0.0.0"}}));
  EXPECT_EQ(Get("/api/v1/peer/docker/bundle/latest/bad%25zz").status, 400);

  tokenStatus_ = 401;
  Reply refused = Get("/api/v1/peer/docker/bundle/latest/docker-local%252Fapp",
                      {"Authorization: Basic bad"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "go away");
}

TEST(NewDockerHandlerTest, UnparsableDepotryUrlStopsThePeer) {
  p2p::client::config::testutil::RecordingBearer bearer;
  auto service = p2p::client::config::NewService(
      bearer, p2p::client::config::ClientConfigBuilder().DepotryUrl("http://[bad").Build());
  EXPECT_THROW(NewDockerHandler(commons::Context::Background(), service, bearer.logger, nullptr,
                                nullptr, nullptr, nullptr, nullptr),
               commons::PanicError);
  EXPECT_EQ(bearer.logger->Find(commons::log::Level::kPanic, "Failed to init docker proxy").size(),
            1u);
}

}  // namespace
}  // namespace p2p::client::handler::proxy::docker
