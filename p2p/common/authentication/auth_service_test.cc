// The token checks over a real gRPC call on 127.0.0.1: the client attaches the tokens as
// metadata, the handler builds its context from the call and asks the checks.
#include "p2p/common/authentication/auth_service.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/server_call/grpc_server_call.h"
#include "access/client/traceid_appender/call_metadata.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"
#include "commons/log/logger.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/errors/http_errors.h"
#include "p2p/common/protocols/proxy.grpc.pb.h"
#include "standins/testing/token_keys.h"

namespace p2p::common::authentication {
namespace {

namespace proxy = com::tarvos::p2p::v1::common;
namespace appender = access_client::traceid_appender;
namespace jws = commons::crypto::jws;
using access_client::models::ServiceId;
using access_client::models::VerifyResult;
using nlohmann::json;

const commons::Context kBg = commons::Context::Background();

std::string Sha1(std::string_view s) { return commons::crypto::primitives::Sha1Hex(s); }

class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = standins::testing::TestTokenKey::Create();
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    auto pub = jws::PublicKeyFromCertificateDer(key_->certificate_der());
    ASSERT_TRUE(pub);
    sink_ = std::make_shared<LineSink>();
    TestBearer bearer(sink_);
    auth_ = NewCommonAuthService(bearer, std::make_shared<KeyVerifier>(*pub));
    EXPECT_EQ(bearer.names, std::vector<std::string>{"auth_client"});
    Start(*auth_);
  }

  void Start(CommonAuthService& auth) {
    service_ = std::make_unique<CheckingServer>(auth);
    server_ = access_contracts::LoopbackServer::Start(
        [&](grpc::ServerBuilder& b) { b.RegisterService(service_.get()); });
    ASSERT_NE(server_, nullptr);
    stub_ = proxy::Resource::NewStub(server_->NewChannel());
  }

  std::string Token(json claims) {
    auto token = key_->Mint(claims);
    EXPECT_TRUE(token);
    return token ? *token : "";
  }
  std::string Download(json scope) {
    json claims = {{"aud", {"tvdep@*"}}, {"sub", "users/u"}};
    if (!scope.is_null()) claims["scp"] = scope;
    return Token(claims);
  }

  Outcome Ask(const std::string& check, const std::string& arg,
              const std::vector<std::pair<std::string, std::string>>& md) {
    return AskChecks(*stub_, check, arg, md);
  }

  std::unique_ptr<standins::testing::TestTokenKey> key_;
  std::shared_ptr<LineSink> sink_;
  CommonAuthServicePtr auth_;
  std::unique_ptr<CheckingServer> service_;
  std::unique_ptr<access_contracts::LoopbackServer> server_;
  std::unique_ptr<proxy::Resource::Stub> stub_;
};

TEST_F(AuthServiceTest, DownloadTokensAllowThePathTheirScopeNames) {
  const std::string a = Sha1("/repo/a.bin"), b = Sha1("/repo/b.bin"), c = Sha1("/repo/c.bin");
  struct Case {
    const char* name;
    json scope;  // null: no "scp"
    std::string path;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"exact path", "path.checksum:" + a + ":read", "/repo/a.bin", ""},
      {"the digest is of the path as passed", "path.checksum:" + a + ":read", "repo/a.bin",
       "token path checksum:  " + a + ", request path checksum: " + Sha1("repo/a.bin")},
      {"api suffix", "path.checksum:" + a + ":read api:*", "/repo/a.bin", ""},
      {"bare digest", a, "/repo/a.bin", ""},
      {"second entry", "path.checksum:" + a + ":read path.checksum:" + b + ":read", "/repo/b.bin",
       ""},
      {"two entries listed", "path.checksum:" + a + ":read path.checksum:" + b + ":read api:*",
       "/repo/c.bin", "token path checksum:  " + a + " " + b + ", request path checksum: " + c},
      {"no scope", json(), "/repo/a.bin", "token path checksum:  , request path checksum: " + a},
      {"scope not text", json(5), "/repo/a.bin",
       "token path checksum:  , request path checksum: " + a},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Outcome out = Ask("path", cs.path, {{"user-auth", Download(cs.scope)}});
    EXPECT_EQ(out.text, cs.refusal);
    EXPECT_EQ(out.code, cs.refusal.empty() ? 0 : 401);
  }
}

TEST_F(AuthServiceTest, SystemTokensBelongToThePeerTheyName) {
  struct Case {
    std::string subject;
    std::string peer;
    std::string refusal;
  };
  const Case cases[] = {
      {"peer/10.0.0.5:8088", "10.0.0.5:8088", ""},
      {"10.0.0.5:8088", "10.0.0.5:8088", ""},
      {"peer/10.0.0.5:8088", "10.0.0.6:8088",
       "token peer url: 10.0.0.5:8088, request peer url: 10.0.0.6:8088"},
      {"peer/peer/10.0.0.5:8088", "10.0.0.5:8088",
       "token peer url: peer/10.0.0.5:8088, request peer url: 10.0.0.5:8088"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + " " + c.peer);
    std::string token = Token({{"aud", {"tvmove@*"}}, {"sub", c.subject}});
    Outcome out = Ask("peer", c.peer, {{"system-auth", token}});
    EXPECT_EQ(out.text, c.refusal);
    EXPECT_EQ(out.code, c.refusal.empty() ? 0 : 401);
  }
}

TEST_F(AuthServiceTest, RefusalsBeforeAndDuringVerification) {
  const std::string download = Download("path.checksum:" + Sha1("/a") + ":read");
  const std::string system = Token({{"aud", {"tvmove@*"}}, {"sub", "peer/h:1"}});
  // Without metadata of its own a call has none, though the transport adds some.
  EXPECT_EQ(Ask("path", "/a", {}).text, "couldn't read metadata from context.");
  EXPECT_EQ(Ask("peer", "h:1", {}).text, "couldn't read metadata from context.");
  EXPECT_EQ(Ask("path", "/a", {{"system-auth", system}}).text, "no token attached to request");
  EXPECT_EQ(Ask("peer", "h:1", {{"user-auth", download}}).text, "no token attached to request");
  EXPECT_EQ(Ask("path", "/a", {{"user-auth", ""}}).text, "no token attached to request");

  // A download token is no system token (its audience), nor one of another key.
  Outcome wrong = Ask("peer", "h:1", {{"system-auth", download}});
  EXPECT_EQ(wrong.text, "token is invalid");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(Ask("path", "/a",
                {{"user-auth", standins::testing::TestTokenKey::MintHs256(
                                   {{"aud", {"tvdep@*"}}, {"scp", Sha1("/a")}},
                                   key_->public_key_der())}})
                .text,
            "token is invalid");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Token is invalid: audience");

  // Only the first value of a repeated key counts.
  EXPECT_EQ(Ask("path", "/a", {{"user-auth", download}, {"user-auth", system}}).text, "");
  EXPECT_EQ(Ask("path", "/a", {{"user-auth", system}, {"user-auth", download}}).text,
            "token is invalid");
}

TEST_F(AuthServiceTest, AVerificationThatCannotRunIsAnError) {
  auto broken = std::make_shared<AuthService>(std::make_shared<BrokenVerifier>(),
                                              commons::log::NilLogger());
  Start(*broken);
  Outcome out = Ask("path", "/a", {{"user-auth", "t"}});
  EXPECT_EQ(out.code, 401);
  EXPECT_TRUE(out.text.starts_with("error parsing token no key")) << out.text;
}

TEST(MetadataTest, CopiesBetweenIncomingAndOutgoing) {
  // Forwarding takes the first value of each key that is there.
  commons::Context in = appender::WithIncomingMetadata(
      kBg, {{"system-auth", "s1"}, {"system-auth", "s2"}, {"other", "o"}});
  EXPECT_EQ(appender::OutgoingMetadata(RefreshOutgoingMetadata(in)),
            (appender::Metadata{{"system-auth", "s1"}}));
  in = appender::WithIncomingMetadata(kBg, {{"user-auth", "u"}, {"system-auth", "s"}});
  EXPECT_EQ(appender::OutgoingMetadata(RefreshOutgoingMetadata(in)),
            (appender::Metadata{{"system-auth", "s"}, {"user-auth", "u"}}));
  EXPECT_TRUE(appender::OutgoingMetadata(RefreshOutgoingMetadata(kBg)).empty());
  commons::Context target = appender::AppendToOutgoingContext(kBg, "x", "1");
  EXPECT_EQ(appender::OutgoingMetadata(ExtractAndAppendToOutgoingContext(in, target, "USER-AUTH")),
            (appender::Metadata{{"x", "1"}, {"user-auth", "u"}}));

  // Inside the process every value goes across, and replaces what was incoming.
  commons::Context out = appender::AppendToOutgoingContext(kBg, "user-auth", "a");
  out = appender::AppendToOutgoingContext(out, "other", "o");
  out = appender::AppendToOutgoingContext(out, "user-auth", "b");
  out = appender::WithIncomingMetadata(out, {{"system-auth", "old"}});
  commons::Context moved = ExtractAndAppendToIncomingContext(out, {kSystemAuthKey, kUserAuthKey});
  ASSERT_NE(appender::IncomingMetadata(moved), nullptr);
  EXPECT_EQ(*appender::IncomingMetadata(moved),
            (appender::MetadataMap{{"user-auth", "a"}, {"user-auth", "b"}}));
  commons::Context untouched = ExtractAndAppendToIncomingContext(in, {kUserAuthKey});
  EXPECT_EQ(appender::IncomingValues(untouched, "user-auth"), std::vector<std::string>{"u"});
}

}  // namespace
}  // namespace p2p::common::authentication
