// The token service against platform-sim as a real process: tokens minted by the sim, the
// token certificate and shared settings over REST, VerifyToken, Exists and CreateOrRefreshToken
// over gRPC, and the sim's counters and journal to see what was asked.
#include "access/client/tokens/token_service.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/models/access_errors.h"
#include "access/client/models/service_version.h"
#include "access/client/rest/client_base.h"
#include "access/client/testing/admin_channel_testutil.h"
#include "access/client/testing/platform_sim_testutil.h"
#include "access/client/tokens/certificate_service.h"
#include "access/client/utils/time.h"
#include "commons/base/context_testutil.h"
#include "commons/crypto/jws/known_answers_test.h"
#include "commons/crypto/primitives.h"
#include "standins/testing/depotry_sim.h"

namespace access_client::tokens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standins::testing::JournalHeader;

using commons::testutil::kBg;
const models::ServiceId kService{"tvmove", "x"};
constexpr int64_t kThreshold = 21600;
constexpr const char* kVerify =
    "/com.tarvos.access.v1.authentication.AuthenticationResource/VerifyToken";
constexpr const char* kExists = "/com.tarvos.access.v1.token.TokenResource/Exists";
constexpr const char* kCreate = "/com.tarvos.access.v1.token.TokenResource/CreateOrRefreshToken";
constexpr const char* kCertFetch = "GET /access/api/v1/cert/root";

struct Judged {
  VerificationErrorTypes type = VerificationErrorTypes::None;
  std::string text;  // the verdict error's text
};

Judged Judge(const models::VerifyResult& r) {
  if (r.IsValid()) return {};
  if (const auto* local = FindVerificationError(*r.VerificationError)) {
    return {local->ErrType, r.VerificationError->message()};
  }
  const auto* server = FindAccessServerError(*r.VerificationError);
  if (server == nullptr) return {VerificationErrorTypes::None, "no verdict record"};
  return {server->AccessClientError, r.VerificationError->message()};
}

// A metadata entry of a journaled gRPC call.
std::optional<std::string> Metadata(const json& entry, std::string_view name) {
  for (const auto& m : entry.value("metadata", json::array())) {
    if (m.value("name", "") == name) return m.value("value", "");
  }
  return std::nullopt;
}

class TokenServiceTest : public testing::PlatformSimTest {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    ASSERT_TRUE(sim_->Configure({{"token_minimum_revocable_expiry", kThreshold}}));
    ResetAll();
    rest::SetBaseClient(rest::NewAccessClientBase());
    auto admin = sim_->Join("tvmove@x", "n1");
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
    channel_ = testing::AdminChannel(sim_->grpc_target(), admin_);
    ASSERT_TRUE(sim_->Reset());
  }
  void TearDown() override {
    ResetAll();
    rest::ResetBaseClientForTest();
    PlatformSimTest::TearDown();
  }
  static void ResetAll() {
    ResetTokenServices();
    system::ResetConfigService();
    ResetCertificateService();
  }

  join::AuthProviderCredentialsPtr Credentials(std::string admin) const {
    return join::NewCredentialsService("http://127.0.0.1:1", AccessUrl(), std::move(admin));
  }

  GrpcChannelSource Source() {
    return [this](const commons::Context&) -> commons::Result<std::shared_ptr<grpc::Channel>> {
      ++dials_;
      return channel_;
    };
  }

  std::shared_ptr<AccessTokenService> Full(std::string admin = "<admin>") {
    if (admin == "<admin>") admin = admin_;
    auto creds = Credentials(admin);
    return NewAccessTokenService(creds, Source(), system::NewConfigService(creds, nullptr, 0s),
                                 nullptr);
  }

  static std::string Mint(const json& request) {
    auto minted = sim_->MintToken(request);
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : std::string();
  }

  static uint64_t Count(const char* section, const char* key) {
    auto n = sim_->Count(section, key);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : 0;
  }

  // The journal's gRPC entries of a method.
  static std::vector<json> Calls(const std::string& method) {
    std::vector<json> out;
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal);
    if (!journal) return out;
    for (const auto& e : *journal) {
      if (e.value("surface", "") == "grpc" && e.value("method", "") == method) out.push_back(e);
    }
    return out;
  }

  std::string admin_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<int> dials_{0};
};

TEST_F(TokenServiceTest, OnlineVerdicts) {
  auto tokens = Full();
  const int64_t now = utils::NowUTCSeconds();
  const models::ServiceId emptyInstance{"tvmove", ""};
  const json kAdminScope = "applied-permissions/admin";
  // Corrupts the last signature character (a bit of it stays meaningful).
  // The signature's first character: the last one carries padding bits, and a change there can
  // make the text non-canonical instead of a wrong signature.
  auto corrupt = [](std::string t) {
    char& c = t[t.rfind('.') + 1];
    c = c == 'A' ? 'B' : 'A';
    return t;
  };

  struct Case {
    std::string name;
    std::string token;
    models::ServiceId service;
    json verdictSwitch;  // null: the sim judges
    VerificationErrorTypes type;
    uint64_t verifies, exists;
    std::string textHolds;
  };
  const auto aud = [&](const char* entry) {
    return Mint({{"claims", {{"aud", json::array({entry})}, {"scp", kAdminScope}}}});
  };
  std::vector<Case> cases = {
      {"one hour, admin", Mint({{"preset", "admin"}}), kService, nullptr,
       VerificationErrorTypes::None, 0, 0, ""},
      {"exp now", Mint({{"preset", "admin"}, {"claims", {{"exp", now}}}}), kService, nullptr,
       VerificationErrorTypes::Expired, 0, 0, "token expired, token expiry ["},
      {"expired, corrupted", corrupt(Mint({{"preset", "admin"}, {"claims", {{"exp", now - 5}}}})),
       kService, nullptr, VerificationErrorTypes::Expired, 0, 0, ""},
      {"HS256 refused", Mint({{"preset", "admin"}, {"key", "hmac"}, {"secret", "s3cret"}}),
       kService, nullptr, VerificationErrorTypes::InvalidSignature, 1, 0,
       "server error [token verification with the server failed (failed to execute gRPC call), "
       "reason ["},
      {"HS256 accepted, revocable, another audience",
       Mint({{"key", "hmac"},
             {"secret", "s3cret"},
             {"expires_in", 0},
             {"claims", {{"aud", json::array({"tvdep@*"})}}}}),
       kService,
       {{"successful", true}},
       VerificationErrorTypes::None,
       1,
       0,
       ""},
      {"other key, accepted",
       Mint({{"preset", "admin"}, {"key", "other"}}),
       kService,
       {{"successful", true}},
       VerificationErrorTypes::None,
       1,
       0,
       ""},
      {"other audience, refused with a reason",
       aud("tvdep@*"),
       kService,
       {{"successful", false}, {"reason", "not for you"}},
       VerificationErrorTypes::InvalidAudience,
       1,
       0,
       "reason [not for you]"},
      {"* / x", aud("*"), kService, nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"' * ' / x", aud(" * "), kService, nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"tvmove@* / x", aud("tvmove@*"), kService, nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"tvmove@other / x", aud("tvmove@other"), kService, nullptr,
       VerificationErrorTypes::InvalidAudience, 1, 0, "previous err type [InvalidAudience]"},
      {"a@b@c / x", aud("a@b@c"), kService, nullptr, VerificationErrorTypes::InvalidAudience, 1, 0,
       ""},
      {"* / empty", aud("*"), emptyInstance, nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"' * ' / empty", aud(" * "), emptyInstance, nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"tvmove@* / empty", aud("tvmove@*"), emptyInstance, nullptr, VerificationErrorTypes::None, 0,
       0, ""},
      {"tvmove@other / empty", aud("tvmove@other"), emptyInstance, nullptr,
       VerificationErrorTypes::InvalidAudience, 1, 0, ""},
      {"a@b@c / empty", aud("a@b@c"), emptyInstance, nullptr,
       VerificationErrorTypes::InvalidAudience, 1, 0, ""},
      {"lifetime = threshold", Mint({{"preset", "admin"}, {"expires_in", kThreshold}}), kService,
       nullptr, VerificationErrorTypes::None, 0, 1, ""},
      {"lifetime = threshold - 1", Mint({{"preset", "admin"}, {"expires_in", kThreshold - 1}}),
       kService, nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"ext revocable", Mint({{"preset", "admin"}, {"claims", {{"ext", R"({"revocable":true})"}}}}),
       kService, nullptr, VerificationErrorTypes::None, 0, 1, ""},
      {"ext a certificate",
       Mint({{"preset", "admin"}, {"claims", {{"ext", "-----BEGIN CERTIFICATE-----"}}}}), kService,
       nullptr, VerificationErrorTypes::None, 0, 0, ""},
      {"no exp", Mint({{"preset", "admin"}, {"expires_in", 0}}), kService, nullptr,
       VerificationErrorTypes::None, 0, 1, ""},
      {"no exp, no jti",
       Mint({{"preset", "admin"}, {"expires_in", 0}, {"claims", {{"jti", nullptr}}}}), kService,
       nullptr, VerificationErrorTypes::Revoked, 0, 0, "message [token revoked]"},
      {"no exp, jti never issued",
       Mint({{"preset", "admin"}, {"expires_in", 0}, {"issued", false}}), kService, nullptr,
       VerificationErrorTypes::Revoked, 0, 1, "message [token revoked]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Reset());
    if (!c.verdictSwitch.is_null()) {
      ASSERT_TRUE(sim_->AddFault({{"verdict", c.verdictSwitch}, {"count", 1}}));
    }
    auto verdict = tokens->VerifyToken(kBg, c.token, c.service);
    ASSERT_TRUE(verdict) << verdict.error().message();
    Judged j = Judge(*verdict);
    EXPECT_EQ(j.type, c.type) << j.text;
    EXPECT_NE(j.text.find(c.textHolds), std::string::npos) << j.text;
    EXPECT_EQ(verdict->IsValid(), verdict->Token.has_value());
    EXPECT_EQ(Count("grpc", kVerify), c.verifies);
    EXPECT_EQ(Count("grpc", kExists), c.exists);
    for (const json& call : Calls(kVerify)) {
      // The full service id, and the admin token the connection adds.
      EXPECT_NE(call.value("text", "").find("\"" + c.service.GetFormatName() + "\""),
                std::string::npos)
          << call.dump();
      EXPECT_EQ(Metadata(call, "authorization"), "Bearer " + admin_);
    }
  }
  // The certificate was fetched once for all of them.
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(tokens->VerifyToken(kBg, Mint({{"preset", "admin"}}), kService));
  EXPECT_EQ(Count("rest", kCertFetch), 0u);
}

TEST_F(TokenServiceTest, RevocationAtTheAccessService) {
  auto tokens = Full();
  auto minted = sim_->MintToken({{"preset", "admin"}, {"expires_in", 0}});
  ASSERT_TRUE(minted);
  const std::string token = (*minted)["token"];
  const std::string jti = (*minted)["jti"];
  EXPECT_TRUE(tokens->VerifyToken(kBg, token, kService)->IsValid());

  ASSERT_TRUE(
      sim_->AddFault({{"grpc_method", kExists}, {"code", "UNAVAILABLE"}, {"message", "down"}}));
  Judged failed = Judge(*tokens->VerifyToken(kBg, token, kService));
  EXPECT_EQ(failed.type, VerificationErrorTypes::Revoked);
  EXPECT_EQ(
      failed.text,
      "verification error - type [Revoked] message [failed to verify the token with the access "
      "server, err [failed to execute gRPC call Exists. tokenId=" +
          jti + ". The error is: down]]");

  ASSERT_TRUE(sim_->RevokeToken(jti));
  Judged revoked = Judge(*tokens->VerifyToken(kBg, token, kService));
  EXPECT_EQ(revoked.type, VerificationErrorTypes::Revoked);
  EXPECT_EQ(Count("grpc", kExists), 3u);

  EXPECT_EQ(tokens->TokenExists(kBg, jti), false);
  auto fresh = sim_->MintToken({{"preset", "admin"}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(tokens->TokenExists(kBg, (*fresh)["jti"]), true);
  EXPECT_EQ(tokens->TokenExists(kBg, "never-issued"), false);
}

TEST_F(TokenServiceTest, ARejoinFetchesTheCertificateAgain) {
  auto tokens = Full();
  const std::string token = Mint({{"preset", "admin"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tokens->VerifyToken(kBg, token, kService)->IsValid());
  EXPECT_EQ(Count("rest", kCertFetch), 1u);
  tokens->VerificationMetadata().ClearAccessPublicKey();
  ASSERT_TRUE(tokens->VerifyToken(kBg, token, kService)->IsValid());
  ASSERT_TRUE(tokens->VerifyToken(kBg, token, kService)->IsValid());
  EXPECT_EQ(Count("rest", kCertFetch), 2u);
  // No Authorization on the certificate fetch.
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  for (const auto& e : *journal) {
    if (e.value("method", "") == "GET") {
      EXPECT_FALSE(JournalHeader(e, "Authorization")) << e.dump();
    }
  }
}

TEST_F(TokenServiceTest, FailuresToVerifyAreErrorsNotVerdicts) {
  const std::string token = Mint({{"preset", "admin"}});
  struct Case {
    const char* name;
    json fault;
    std::string prefix;
  };
  const Case cases[] = {
      {"certificate refused",
       {{"method", "GET"}, {"path", "/access/api/v1/cert/root"}, {"status", 503}},
       "failed verifying token, could not fetch the root public key, err [statusCode: 503"},
      {"certificate not base64",
       {{"method", "GET"}, {"path", "/access/api/v1/cert/root"}, {"status", 200}, {"body", "%%%"}},
       "failed verifying token, could not fetch the root public key, err ["},
      {"shared settings refused",
       {{"method", "GET"}, {"path", "/access/api/v1/config/shared"}, {"status", 500}},
       "failed verifying token, could not fetch shared config from access, err [statusCode: 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    ASSERT_TRUE(sim_->Reset());
    ASSERT_TRUE(sim_->AddFault(c.fault));
    auto tokens = Full();
    auto failed = tokens->VerifyToken(kBg, token, kService);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind(c.prefix, 0), 0u) << failed.error().message();
    // Nothing was kept: the next call asks again and succeeds.
    auto verdict = tokens->VerifyToken(kBg, token, kService);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_TRUE(verdict->IsValid());
  }

  // The connection is asked for with the caller's context, before the token is looked at.
  ResetAll();
  std::string seen;
  auto creds = Credentials(admin_);
  auto tokens = NewAccessTokenService(
      creds,
      [&](const commons::Context& ctx) -> commons::Result<std::shared_ptr<grpc::Channel>> {
        seen = ctx.StringValue("caller");
        return commons::Unexpected(commons::DeadlineExceededError());
      },
      system::NewConfigService(creds, nullptr, 0s), nullptr);
  auto failed =
      tokens->VerifyToken(commons::WithValue(kBg, "caller", std::string("c1")), "x", kService);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "failed verifying token, failed to create gRPC client, err [context deadline exceeded]");
  EXPECT_TRUE(failed.error().Is(commons::kinds::kDeadlineExceeded));
  EXPECT_EQ(seen, "c1");
  auto exists = tokens->TokenExists(kBg, "j");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "failed to check if token exists, failed to create gRPC client, err [context deadline "
            "exceeded]");
}

TEST_F(TokenServiceTest, AStalledCertificateReplyEndsAtTheTransportBound) {
  rest::SetTransportLimitsForTest({.stall = 1s});
  ASSERT_TRUE(sim_->AddFault(
      {{"method", "GET"}, {"path", "/access/api/v1/cert/root"}, {"delay_ms", 5000}}));
  auto failed = Full()->VerifyToken(kBg, Mint({{"preset", "admin"}}), kService);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind(
                "failed verifying token, could not fetch the root public key, err [", 0),
            0u)
      << failed.error().message();
}

TEST_F(TokenServiceTest, OfflineAsksNothing) {
  auto tokenCa = GetCertificateServiceInstance(Credentials(""))->FindTokenCA(kBg);
  ASSERT_TRUE(tokenCa) << tokenCa.error().message();
  auto key = PublicKeyFromCertificateText(*tokenCa);
  ASSERT_TRUE(key) << key.error().message();
  const int64_t now = utils::NowUTCSeconds();
  struct Case {
    const char* name;
    std::string token;
    VerificationErrorTypes type;
  };
  const Case cases[] = {
      {"one hour", Mint({{"preset", "admin"}}), VerificationErrorTypes::None},
      {"exactly six hours", Mint({{"preset", "admin"}, {"expires_in", 21600}}),
       VerificationErrorTypes::Revoked},
      {"six hours less a second", Mint({{"preset", "admin"}, {"expires_in", 21599}}),
       VerificationErrorTypes::None},
      {"no exp", Mint({{"preset", "admin"}, {"expires_in", 0}}), VerificationErrorTypes::Revoked},
      {"flagged", Mint({{"preset", "admin"}, {"claims", {{"ext", R"({"revocable":true})"}}}}),
       VerificationErrorTypes::Revoked},
      {"exp now", Mint({{"preset", "admin"}, {"claims", {{"exp", now}}}}),
       VerificationErrorTypes::Expired},
      {"HS256", Mint({{"preset", "admin"}, {"key", "hmac"}, {"secret", "s"}}),
       VerificationErrorTypes::InvalidSignature},
      {"none", Mint({{"preset", "admin"}, {"key", "none"}}),
       VerificationErrorTypes::InvalidSignature},
      {"other audience", Mint({{"claims", {{"aud", json::array({"tvdep@*"})}}}}),
       VerificationErrorTypes::InvalidAudience},
      {"garbage", "a.b.c", VerificationErrorTypes::InvalidToken},
  };
  ASSERT_TRUE(sim_->Reset());
  // The peer's client: the key up front, six hours, no server; no connection, no settings.
  auto offline = NewPermissionLessAccessTokenService(
      std::make_shared<join::AccessCredentials>(),
      std::make_shared<TokenVerificationMetadata>(*key, 21600, true), nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = offline->VerifyToken(kBg, c.token, {"tvmove", ""});
    ASSERT_TRUE(verdict) << verdict.error().message();
    Judged j = Judge(*verdict);
    EXPECT_EQ(j.type, c.type) << j.text;
    if (c.type == VerificationErrorTypes::Revoked ||
        c.type == VerificationErrorTypes::InvalidSignature ||
        c.type == VerificationErrorTypes::InvalidAudience) {
      EXPECT_NE(j.text.find("token verification with server is not supported in this flow"),
                std::string::npos)
          << j.text;
    }
  }
  auto counters = sim_->Counters();
  ASSERT_TRUE(counters);
  for (const char* section : {"rest", "grpc"}) {
    for (const auto& [name, n] : (*counters)[section].items()) EXPECT_EQ(n, 0) << name;
  }

  // The fixed tokens of other keys, through the same kind of client.
  namespace td = commons::crypto::jws::testdata;
  using commons::crypto::primitives::Base64UrlDecode;
  struct Fixed {
    std::string_view token;
    PublicKey key;
  };
  const Fixed fixed[] = {
      {td::kPs256, commons::crypto::jws::PublicKeyFromCertificateDer(
                       *Base64UrlDecode(td::kCertificateDer, false))
                       .value()},
      {td::kEs256,
       commons::crypto::jws::PublicKeyFromSpkiDer(*Base64UrlDecode(td::kEcP256SpkiDer, false))
           .value()},
  };
  for (const Fixed& f : fixed) {
    for (int64_t threshold : {int64_t{21600}, int64_t{-1}}) {
      ResetTokenServices();
      auto client = NewPermissionLessAccessTokenService(
          std::make_shared<join::AccessCredentials>(),
          std::make_shared<TokenVerificationMetadata>(f.key, threshold, true), nullptr, nullptr);
      auto verdict = client->VerifyToken(kBg, std::string(f.token), kService);
      ASSERT_TRUE(verdict);
      // They live until 2100: revocable under the peer's six hours.
      EXPECT_EQ(Judge(*verdict).type,
                threshold < 0 ? VerificationErrorTypes::None : VerificationErrorTypes::Revoked);
    }
  }
}

TEST_F(TokenServiceTest, CreateTokenSendsWhatIsPresent) {
  auto tokens = Full();
  struct Case {
    const char* name;
    TokenRequest request;
    std::vector<std::string> holds, lacks;
  };
  const Case cases[] = {
      {"expires_in 0, empty audience, one empty scope",
       {.GrantType = "client_credentials",
        .Scope = models::TokenValues{{""}},
        .ExpiresIn = 0,
        .Audience = models::TokenValues{}},
       {"expires_in {", "audience {"},
       {"scope:", "username", "refresh_token", "token_extension", "refreshable", "issuer"}},
      {"expires_in -1, no audience",
       {.GrantType = "client_credentials",
        .Scope = models::TokenValues{{"api:*", "applied-permissions/admin"}},
        .ExpiresIn = -1},
       {R"(scope: "api:* applied-permissions/admin")"},
       {"expires_in", "audience"}},
      {"everything",
       {.GrantType = "client_credentials",
        .UserName = "peer/10.0.0.1",
        .Scope = models::TokenValues{{"api:*"}},
        .Refreshable = true,
        .ExpiresIn = 30,
        .Payload = "cert",
        .Audience = models::TokenValues{{"tvmove@*", "tvdep@*"}}},
       {R"(username { value: "peer/10.0.0.1" })", R"(audience { value: "tvmove@* tvdep@*" })",
        "expires_in { value: 30 }", R"(token_extension { value: "cert" })", "refreshable: true"},
       {"issuer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->Reset());
    auto created = tokens->CreateToken(kBg, c.request);
    ASSERT_TRUE(created) << created.error().message();
    auto calls = Calls(kCreate);
    ASSERT_EQ(calls.size(), 1u);
    const std::string text = calls[0].value("text", "");
    for (const auto& h : c.holds) EXPECT_NE(text.find(h), std::string::npos) << h << " in " << text;
    for (const auto& l : c.lacks) EXPECT_EQ(text.find(l), std::string::npos) << l << " in " << text;
    EXPECT_EQ(Metadata(calls[0], "authorization"), "Bearer " + admin_);
    // The reply's scope stays one element; the token it names verifies.
    EXPECT_EQ(created->Scope.values, std::vector<std::string>{c.request.Scope->GetScopesString()});
    EXPECT_EQ(created->TokenType, "Bearer");
    EXPECT_EQ(created->RefreshToken.empty(), !c.request.Refreshable);
    auto verdict = tokens->VerifyToken(kBg, created->TokenValue, kService);
    ASSERT_TRUE(verdict);
  }

  // A refresh asks for the lifetime the old token was given.
  auto created = tokens->CreateToken(kBg, {.GrantType = "client_credentials",
                                           .UserName = "u1",
                                           .Scope = models::TokenValues{{"api:*"}},
                                           .Refreshable = true,
                                           .ExpiresIn = 600,
                                           .Audience = models::TokenValues{{"tvmove@*"}}});
  ASSERT_TRUE(created) << created.error().message();
  auto [parsed, parseError] = tokens->ParseToken(kBg, created->TokenValue);
  ASSERT_TRUE(parsed && !parseError);
  ASSERT_TRUE(sim_->Reset());
  auto refreshed = tokens->RefreshToken(kBg, *parsed, created->RefreshToken);
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  auto calls = Calls(kCreate);
  ASSERT_EQ(calls.size(), 1u);
  const std::string text = calls[0].value("text", "");
  for (const std::string& h : std::vector<std::string>{
           R"(grant_type: "refresh_token")", "expires_in { value: 600 }",
           R"(username { value: "u1" })", R"(audience { value: "tvmove@*" })", "refreshable: true",
           "refresh_token { value: \"" + created->RefreshToken}) {
    EXPECT_NE(text.find(h), std::string::npos) << h << " in " << text;
  }
}

TEST_F(TokenServiceTest, CreateTokenFailures) {
  ASSERT_TRUE(
      sim_->AddFault({{"grpc_method", kCreate}, {"code", "INVALID_ARGUMENT"}, {"message", "no"}}));
  auto failed = Full()->CreateToken(kBg, {.GrantType = "g", .Scope = models::TokenValues{}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "failed to create token, failed to execute gRPC call CreateOrRefreshToken. The error is: "
      "no");
  EXPECT_TRUE(failed.error().Is(commons::kinds::kInvalidArgument));

  // Refused before any connection is asked for.
  ResetAll();
  dials_ = 0;
  auto noAdmin = Full("")->CreateToken(kBg, {.GrantType = "g", .Scope = models::TokenValues{}});
  ASSERT_FALSE(noAdmin);
  EXPECT_EQ(noAdmin.error().message(),
            "failed to create token, service admin token does not exist");
  ResetAll();
  auto noScope = Full()->CreateToken(kBg, {.GrantType = "g"});
  ASSERT_FALSE(noScope);
  EXPECT_EQ(noScope.error().message(), "failed to create token, no scope in the token request");
  EXPECT_EQ(dials_, 0);
}

TEST_F(TokenServiceTest, RevokeTokenPostsAForm) {
  auto tokens = Full();
  const std::string token = "a.b+c/=&d";
  ASSERT_TRUE(sim_->AddFault({{"method", "POST"},
                              {"path", "/access/api/v1/oauth/token/revoke"},
                              {"status", 200},
                              {"body", R"({"code":"OK","message":"revoked","detail":"d"})"}}));
  auto revoked = tokens->RevokeToken(kBg, token);
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(revoked->Code, "OK");
  EXPECT_EQ(revoked->Message, "revoked");
  EXPECT_EQ(revoked->Detail, "d");
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->size(), 1u);
  const json& sent = (*journal)[0];
  EXPECT_EQ(sent.value("body", ""), "token_type_hint=access_token&token=a.b%2Bc%2F%3D%26d");
  EXPECT_EQ(JournalHeader(sent, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(JournalHeader(sent, "Authorization"), "Bearer " + admin_);
  EXPECT_EQ(JournalHeader(sent, "User-Agent"), models::AgentText());

  // An error reply comes back wrapped.
  ASSERT_TRUE(sim_->AddFault(
      {{"method", "POST"}, {"path", "/access/api/v1/oauth/token/revoke"}, {"status", 404}}));
  auto refused = tokens->RevokeToken(kBg, token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message().rfind(
          "failed revoke token, could not check if token is revoked, err [statusCode: 404", 0),
      0u)
      << refused.error().message();
  ASSERT_NE(models::FindAccessErrors(refused.error()), nullptr);

  ResetAll();
  auto noAdmin = Full("")->RevokeToken(kBg, token);
  ASSERT_FALSE(noAdmin);
  EXPECT_EQ(noAdmin.error().message(),
            "failed revoke token, failed to check if token is revoked, no admin token found");
}

TEST_F(TokenServiceTest, ParseTokenChecksTheSignatureOnly) {
  auto tokens = Full();
  auto [expired, none] =
      tokens->ParseToken(kBg, Mint({{"preset", "admin"}, {"claims", {{"exp", 1000}}}}));
  ASSERT_TRUE(expired);
  EXPECT_FALSE(none);
  EXPECT_EQ(expired->GetExpiry(), 1000);

  auto [hs, bad] =
      tokens->ParseToken(kBg, Mint({{"preset", "admin"}, {"key", "hmac"}, {"secret", "s"}}));
  ASSERT_TRUE(hs);
  ASSERT_TRUE(bad);
  ASSERT_NE(FindVerificationError(*bad), nullptr);
  EXPECT_EQ(FindVerificationError(*bad)->ErrType, VerificationErrorTypes::InvalidSignature);

  auto [garbage, err] = tokens->ParseToken(kBg, "x.y");
  EXPECT_FALSE(garbage);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(commons::crypto::jws::kInvalidToken));

  ResetAll();
  ASSERT_TRUE(
      sim_->AddFault({{"method", "GET"}, {"path", "/access/api/v1/cert/root"}, {"status", 500}}));
  auto [noKey, keyErr] = Full()->ParseToken(kBg, "x.y.z");
  EXPECT_FALSE(noKey);
  ASSERT_TRUE(keyErr);
  EXPECT_EQ(
      keyErr->message().rfind("failed parsing token, failed getting root public key, err [", 0),
      0u);
}

}  // namespace
}  // namespace access_client::tokens
