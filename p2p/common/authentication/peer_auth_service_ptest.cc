// Download tokens from depotry-sim through the request proxy: the peer's forwarder sends each
// request over a real gRPC call to an in-process Resource server that performs it, as the
// tracker does.
#include "p2p/common/authentication/peer_auth_service.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/traceid_appender/call_metadata.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/jws/jws.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/errors/http_errors.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/token_keys.h"

namespace p2p::common::authentication {
namespace {

namespace proxy = com::tarvos::p2p::v1::common;
namespace appender = access_client::traceid_appender;
using commons::http::header::Header;
using nlohmann::json;

const commons::Context kBg = commons::Context::Background();

// A direct Depotry client over the tests' HTTP client.
class FetchClient final : public Client {
 public:
  explicit FetchClient(std::string base) : base_(std::move(base)) {}
  DepotryReply DoRequest(const commons::Context&, std::string_view method, std::string body,
                         const Header& headers, std::string_view target) override {
    standins::testing::FetchRequest request{.method = std::string(method),
                                            .url = base_ + std::string(target),
                                            .body = std::move(body)};
    for (const auto& [name, values] : headers) {
      for (const auto& v : values) request.headers.emplace_back(name, v);
    }
    auto r = standins::testing::Fetch(request);
    if (!r) return {.error = r.error(), .status = 500};
    DepotryReply reply{.body = std::move(r->body), .status = static_cast<int32_t>(r->status)};
    for (const auto& [name, value] : r->headers) reply.headers.Add(name, value);
    return reply;
  }

 private:
  std::string base_;
};

// The tracker's side of the tunnel, reduced to what the test needs: keeps every request and
// performs it against Depotry without the framing headers.
class RelayServer final : public proxy::Resource::Service {
 public:
  explicit RelayServer(std::string base) : depotry_(std::move(base)) {}
  grpc::Status Proxy(grpc::ServerContext*, const proxy::ProxyRequest* request,
                     proxy::ProxyResponse* reply) override {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(*request);
    }
    Header headers = authentication::WithoutFramingHeaders(authentication::GrpcHeadersToHttp(request->headers()),
                                                  false);
    DepotryReply r =
        depotry_.DoRequest(kBg, request->method(), request->payload(), headers, request->uri());
    if (r.error) return grpc::Status(grpc::StatusCode::UNAVAILABLE, r.error->message());
    reply->set_statuscode(r.status);
    reply->set_payload(r.body);
    for (auto& h : authentication::HttpHeaderToGrpc(r.headers)) *reply->add_headers() = std::move(h);
    return grpc::Status::OK;
  }
  std::vector<proxy::ProxyRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  FetchClient depotry_;
  std::mutex mu_;
  std::vector<proxy::ProxyRequest> seen_;
};

class PeerAuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = standins::testing::TestTokenKey::Create();
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    auto sim = standins::testing::DepotrySim::Start({.token_key_file = key_->key_file()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    relay_ = std::make_unique<RelayServer>(sim_->base_url());
    server_ = access_contracts::LoopbackServer::Start(
        [&](grpc::ServerBuilder& b) { b.RegisterService(relay_.get()); });
    ASSERT_NE(server_, nullptr);
    forwarder_ = authentication::NewHttpForwarder(authentication::NewResourceClient(server_->NewChannel()));
    auto pub = commons::crypto::jws::PublicKeyFromCertificateDer(key_->certificate_der());
    ASSERT_TRUE(pub);
    TestBearer bearer(std::make_shared<LineSink>());
    // Depotry relayed under its prefix, as an installation's URL names it.
    config::CommonConfigValues values;
    values.DepotryUrlExtension = "/depotry/";
    auth_ = NewPeerAuthService(std::make_shared<config::InMemoryCommonConfig>(values), bearer,
                               std::make_shared<KeyVerifier>(*pub), forwarder_);
    EXPECT_EQ(bearer.names, (std::vector<std::string>{"peer_auth_client", "auth_client"}));
  }

  std::unique_ptr<standins::testing::TestTokenKey> key_;
  std::unique_ptr<standins::testing::DepotrySim> sim_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<access_contracts::LoopbackServer> server_;
  ClientPtr forwarder_;
  PeerAuthServicePtr auth_;
};

TEST_F(PeerAuthServiceTest, TokenForAPathAllowsThatPath) {
  auto token = auth_->GenerateTokenForFilePath(kBg, "repo/a.bin", sim_->Bearer());
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->path, "repo/a.bin");
  auto parsed = commons::crypto::jws::Decode(token->token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed->claims)["exp"].get<int64_t>() - (*parsed->claims)["iat"].get<int64_t>(),
            3600);

  commons::Context call =
      appender::WithIncomingMetadata(kBg, {{std::string(kUserAuthKey), token->token}});
  EXPECT_TRUE(auth_->AssertDownloadPathMatchToken(call, "repo/a.bin"));
  EXPECT_FALSE(auth_->AssertDownloadPathMatchToken(call, "/repo/a.bin"));

  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  const json& entry = journal->back();
  EXPECT_EQ(entry["target"], "/depotry/api/security/token/path");
  EXPECT_EQ(entry["body"], R"({"path":"repo/a.bin","expiresIn":3600})");
  EXPECT_EQ(standins::testing::JournalHeader(entry, "Authorization"), sim_->Bearer());
  EXPECT_EQ(standins::testing::JournalHeader(entry, "Content-Type"), "application/json");

  ASSERT_TRUE(sim_->PutBlob("libs/x/b.bin", "b"));
  auto blob = auth_->GenerateTokenForBlob(kBg, "libs", "b.bin", sim_->Bearer());
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(blob->path, "libs/x/b.bin");
}

TEST_F(PeerAuthServiceTest, DepotrysAnswersMapToErrorKinds) {
  struct Case {
    int status;
    std::string body;
    const commons::ErrorKind* kind;  // null: a token
    std::string text;
  };
  const Case cases[] = {
      {401, "", &errors::kUnauthorizedError, "token creation failed: UnAuthorized"},
      {400, "", &errors::kBadRequestError, "token creation failed: BadRequest"},
      {404, "", &errors::kNotFoundError, "token creation failed: NotFound"},
      {403, "", &errors::kInternalServerError, "unmapped http error 403"},
      {500, "", &errors::kInternalServerError, "unmapped http error 500"},
      {302, R"({"token":"t","path":"p"})", nullptr, ""},
      {200, "not json", &commons::kinds::kUnknown, "invalid token reply: not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(sim_->AddFault({{"path", "/api/security/token/path"},
                                {"status", c.status},
                                {"body", c.body}}));
    auto token = auth_->GenerateTokenForFilePath(kBg, "repo/a.bin", sim_->Bearer());
    if (c.kind == nullptr) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(token->token, "t");
      EXPECT_EQ(token->path, "p");
      continue;
    }
    ASSERT_FALSE(token);
    EXPECT_EQ(&token.error().kind(), c.kind);
    EXPECT_EQ(token.error().message(), c.text);
  }
  // Without a caller Depotry accepts: its own refusal.
  auto refused = auth_->GenerateTokenForFilePath(kBg, "repo/a.bin", "Bearer nobody");
  ASSERT_FALSE(refused);
  EXPECT_EQ(&refused.error().kind(), &errors::kUnauthorizedError);
}

TEST_F(PeerAuthServiceTest, TheTunnelCarriesNoFramingHeaders) {
  Header headers;
  headers.Add("Host", "evil.example");
  headers.Add("Content-Length", "999");
  headers.Add("Transfer-Encoding", "chunked");
  headers.Add("Connection", "keep-alive, Upgrade");
  headers.Add("Proxy-Authorization", "Basic eDp5");
  headers.Add("Authorization", sim_->Bearer());
  headers.Add("Accept", "a");
  headers.Add("Accept", "b");
  DepotryReply reply = forwarder_->DoRequest(kBg, "POST", R"({"path":"a","expiresIn":1})",
                                             headers, "/api/security/token/path");
  ASSERT_FALSE(reply.error) << reply.error->message();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.Get("Content-Length"), "");  // re-framed by whoever sends it on
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");

  auto seen = relay_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : seen[0].headers()) names.push_back(h.key());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Authorization"}));
  EXPECT_EQ(seen[0].headers(0).value_size(), 2);
  EXPECT_EQ(seen[0].method(), "POST");
  EXPECT_EQ(seen[0].uri(), "/api/security/token/path");

  // A HEAD reply keeps the length of what it describes.
  ASSERT_TRUE(sim_->PutBlob("libs/h.bin", "12345"));
  reply = forwarder_->DoRequest(kBg, "HEAD", "", Header(), "/api/storage/libs/h.bin");
  ASSERT_FALSE(reply.error);
  EXPECT_EQ(reply.status, 401);  // no token given: the length of the refusal's text
  EXPECT_EQ(reply.headers.Get("Content-Length"), "12");
}

TEST_F(PeerAuthServiceTest, AStoppedTunnelIsTheCallersError) {
  server_.reset();
  DepotryReply reply = forwarder_->DoRequest(kBg, "POST", "{}", Header(), "/x");
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(reply.headers.empty());
  EXPECT_EQ(&reply.error->kind(), &commons::kinds::kUnavailable) << reply.error->message();

  auto token = auth_->GenerateTokenForFilePath(kBg, "repo/a.bin", sim_->Bearer());
  ASSERT_FALSE(token);
  EXPECT_EQ(&token.error().kind(), &commons::kinds::kUnavailable);
}

}  // namespace
}  // namespace p2p::common::authentication
