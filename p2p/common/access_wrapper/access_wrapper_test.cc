// The peer's offline access client over a token certificate, answering the token checks of real
// gRPC calls; no access service exists anywhere.
#include "p2p/common/access_wrapper/access_wrapper.h"

#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/logging/logger.h"
#include "access/client/logging/logger_adapter.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "standins/testing/token_keys.h"

namespace p2p::common::access_wrapper {
namespace {

using authentication::AskChecks;
using authentication::Outcome;
using nlohmann::json;

std::string Sha1(std::string_view s) { return commons::crypto::primitives::Sha1Hex(s); }

class OfflineAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = standins::testing::TestTokenKey::Create();
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    sink_ = std::make_shared<authentication::LineSink>();
    authentication::TestBearer bearer(sink_);
    config::InMemoryCommonConfig config;
    auto wrapper = InitAccessClient(key_->certificate_der(), config, bearer.GetLogger("peer"));
    ASSERT_TRUE(wrapper) << wrapper.error().message();
    wrapper_ = std::move(*wrapper);
    ASSERT_NE(wrapper_->GetPermissionLessTokenService(), nullptr);
    checks_ = authentication::NewCommonAuthService(
        bearer, authentication::VerifierOf(wrapper_->GetPermissionLessTokenService()));
    service_ = std::make_unique<authentication::CheckingServer>(*checks_);
    server_ = access_contracts::LoopbackServer::Start(
        [&](grpc::ServerBuilder& b) { b.RegisterService(service_.get()); });
    ASSERT_NE(server_, nullptr);
    stub_ = com::tarvos::p2p::v1::common::Resource::NewStub(server_->NewChannel());
  }
  void TearDown() override {
    access_client::logging::ResetLoggerForTest();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  std::unique_ptr<standins::testing::TestTokenKey> key_;
  std::shared_ptr<authentication::LineSink> sink_;
  AccessWrapperPtr wrapper_;
  authentication::CommonAuthServicePtr checks_;
  std::unique_ptr<authentication::CheckingServer> service_;
  std::unique_ptr<access_contracts::LoopbackServer> server_;
  std::unique_ptr<com::tarvos::p2p::v1::common::Resource::Stub> stub_;
};

TEST_F(OfflineAccessTest, ChecksVerifyOfflineAgainstTheTokenCertificate) {
  const int64_t now = std::time(nullptr);
  const std::string a = Sha1("/repo/a.bin");
  const json download = {{"aud", {"tvdep@*"}},
                         {"sub", "users/u"},
                         {"scp", "path.checksum:" + a + ":read api:*"},
                         {"iat", now},
                         {"exp", now + 3600},
                         {"jti", "j"}};
  auto with = [](json claims, const char* name, json value) {
    if (value.is_null()) {
      claims.erase(name);
    } else {
      claims[name] = value;
    }
    return claims;
  };
  struct Case {
    const char* name;
    std::string token;
    std::string check, arg;
    std::string refusal;  // empty: allowed
  };
  auto mint = [&](const json& claims) {
    auto t = key_->Mint(claims);
    return t ? *t : std::string();
  };
  const Case cases[] = {
      {"download token", mint(download), "path", "/repo/a.bin", ""},
      {"path as passed", mint(download), "path", "repo/a.bin",
       "token path checksum:  " + a + ", request path checksum: " + Sha1("repo/a.bin")},
      {"bare digest", mint(with(download, "scp", a)), "path", "/repo/a.bin", ""},
      {"lifetime of 6 hours", mint(with(download, "exp", now + 21600)), "path", "/repo/a.bin",
       "token is invalid"},
      {"no expiry", mint(with(download, "exp", json())), "path", "/repo/a.bin", "token is invalid"},
      {"flagged revocable", mint(with(download, "ext", R"({"revocable":true})")), "path",
       "/repo/a.bin", "token is invalid"},
      {"expired", mint(with(download, "exp", now - 1)), "path", "/repo/a.bin", "token is invalid"},
      {"another audience", mint(with(download, "aud", {"tvmove@*"})), "path", "/repo/a.bin",
       "token is invalid"},
      {"HS256 under the certificate's key bytes",
       standins::testing::TestTokenKey::MintHs256(download, key_->public_key_der()), "path",
       "/repo/a.bin", "token is invalid"},
      {"system token", mint(with(with(download, "aud", {"tvmove@*"}), "sub", "peer/10.0.0.5:8088")),
       "peer", "10.0.0.5:8088", ""},
      {"system token of another peer",
       mint(with(with(download, "aud", {"tvmove@*"}), "sub", "peer/10.0.0.5:8088")), "peer",
       "10.0.0.6:8088", "token peer url: 10.0.0.5:8088, request peer url: 10.0.0.6:8088"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.token.empty());
    const char* key = c.check == "path" ? "user-auth" : "system-auth";
    Outcome out = AskChecks(*stub_, c.check, c.arg, {{key, c.token}});
    EXPECT_EQ(out.text, c.refusal);
    EXPECT_EQ(out.code, c.refusal.empty() ? 0 : 401);
  }
  // Revocable tokens are refused because the access service may not be asked.
  bool offline_refusal = false;
  for (const auto& line : sink_->Lines()) {
    offline_refusal |=
        line.find("token verification with server is not supported in this flow") !=
        std::string::npos;
  }
  EXPECT_TRUE(offline_refusal);
}

TEST_F(OfflineAccessTest, InstallsTheServiceLoggerAsTheLibrarysLogger) {
  auto installed = access_client::logging::GetLogger();
  EXPECT_NE(dynamic_cast<const access_client::logging::LoggerAdapter*>(installed.get()), nullptr);
  config::InMemoryCommonConfig config;
  EXPECT_FALSE(InitAccessClient("not a certificate", config, commons::log::NilLogger()));
}

}  // namespace
}  // namespace p2p::common::access_wrapper
