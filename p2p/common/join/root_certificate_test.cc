#include "p2p/common/join/root_certificate.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/contracts/testing/loopback_server.h"
#include "commons/base/format.h"
#include "commons/crypto/jws/jws.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "standins/common/pki.h"

namespace p2p::common::join {
namespace {

namespace jws = commons::crypto::jws;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using access_contracts::BoundCall;
using access_contracts::LoopbackServer;
using join::CertificateClaims;

constexpr int64_t kNow = 1700000000;  // seconds
const commons::Context kBackground = commons::Context::Background();

const jws::HmacSecret kKey(std::string(32, 'k'));
const jws::HmacSecret kOtherKey(std::string(32, 'o'));

std::string Sign(const nlohmann::json& claims, const jws::HmacSecret& key = kKey) {
  return jws::SignHs256(R"({"alg":"HS256","kid":"abc123","typ":"JWT"})", claims.dump(), key);
}

TEST(ApproveTokenTest, SignatureAndTimeClaimsInSeconds) {
  const commons::ErrorKind* const kValid = nullptr;
  const commons::ErrorKind* const kInvalid = &commons::kinds::kUnauthenticated;
  const struct {
    const char* name;
    std::string token;
    const commons::ErrorKind* kind;  // null: valid
  } cases[] = {
      {"empty claims", Sign(nlohmann::json::object()), kValid},
      {"exp ahead", Sign({{"exp", kNow + 60}}), kValid},
      {"exp now", Sign({{"exp", kNow}}), kValid},
      {"iat and nbf past", Sign({{"iat", kNow - 5}, {"nbf", kNow - 5}}), kValid},
      {"exp in milliseconds is far ahead", Sign({{"exp", (kNow - 60) * 1000}}), kValid},
      {"another key", Sign(nlohmann::json::object(), kOtherKey), &jws::kBadSignature},
      {"not a token", "not-a-token", &jws::kInvalidToken},
      {"exp past", Sign({{"exp", kNow - 1}}), kInvalid},
      {"nbf ahead", Sign({{"nbf", kNow + 60}}), kInvalid},
      {"iat ahead", Sign({{"iat", kNow + 60}}), kInvalid},
      {"exp not a number", Sign({{"exp", "soon"}}), kInvalid},
  };
  for (const auto& c : cases) {
    commons::Status s = VerifyApproveToken(c.token, kKey, kNow);
    if (c.kind == kValid) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(&s.error().kind(), c.kind) << c.name << ": " << s.error().message();
    if (c.kind == kInvalid) {
      EXPECT_EQ(s.error().message(), "token validation failed") << c.name;
    }
  }
}

// A self-signed CA certificate in DER, made once: RSA key generation is slow.
std::optional<std::string> MakeCertificateDer() {
  auto key = standins::common::GenerateRsaKey(2048);
  if (!key) return std::nullopt;
  auto cert = standins::common::MakeCertificate(
      key->get(), {.common_name = "root", .life = std::chrono::hours(1), .ca = true}, nullptr,
      nullptr);
  if (!cert) return std::nullopt;
  auto der = standins::common::CertificateDer(cert->get());
  if (!der) return std::nullopt;
  return *der;
}

const std::optional<std::string>& TestCertificateDer() {
  static const std::optional<std::string> der = MakeCertificateDer();
  return der;
}

TEST(CertificateClaimTest, DecodeAndParseFailApart) {
  const std::optional<std::string>& der = TestCertificateDer();
  ASSERT_TRUE(der);

  auto decoded = DecodeCertificate(EncodeCertificate(*der));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *der);
  EXPECT_TRUE(ParseCertificate(*decoded));

  EXPECT_FALSE(DecodeCertificate("-----BEGIN CERTIFICATE-----"));
  EXPECT_FALSE(DecodeCertificate(EncodeCertificate(*der).substr(1)));  // bad length
  EXPECT_FALSE(ParseCertificate("not a certificate"));
  EXPECT_FALSE(ParseCertificate(*der + "x")) << "trailing bytes";
  EXPECT_FALSE(ParseCertificate(der->substr(0, der->size() - 1)));
  EXPECT_FALSE(ParseCertificate(""));
}

// The claims JSON of a compact token, unverified.
std::string Payload(const std::string& token) {
  const size_t start = token.find('.') + 1;
  auto decoded = commons::crypto::primitives::Base64UrlDecode(
      token.substr(start, token.find('.', start) - start), false);
  return decoded ? *decoded : "<bad base64>";
}

TEST(JoinKeyApproveTokenTest, RoundTripAndRefusals) {
  const std::string joinKey = join::GenerateJoinKey();
  const std::string otherKey = join::GenerateJoinKey();

  auto approve = CreateApproveToken(joinKey, kNow);
  ASSERT_TRUE(approve) << approve.error().message();
  // A short life in seconds: a captured token opens the exchange for minutes, not for the life
  // of the join key. A server up to the skew behind the caller still takes it.
  EXPECT_EQ(Payload(*approve), commons::Sprintf(R"({"exp":%d,"iat":%d})", kNow + 120, kNow - 30));
  for (int64_t serverNow : {kNow - 30, kNow, kNow + 120}) {
    EXPECT_TRUE(VerifyApproveTokenWithJoinKey(kBackground, *approve, joinKey, serverNow))
        << serverNow;
  }
  EXPECT_FALSE(VerifyApproveTokenWithJoinKey(kBackground, *approve, joinKey, kNow + 121));
  EXPECT_FALSE(VerifyApproveTokenWithJoinKey(kBackground, *approve, joinKey, kNow - 31));
  EXPECT_FALSE(CreateApproveToken("", kNow));

  auto signedWith = [&](const CertificateClaims& claims, const std::string& key) {
    auto token = join::CreateTokenWithSignedPayload(claims, key);
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  };
  const struct {
    const char* name;
    std::string token;
    std::string serverKey;
    const char* message;  // null: any error
  } refused[] = {
      {"another join key", *CreateApproveToken(otherKey, kNow), joinKey, nullptr},
      {"exp past, in seconds", signedWith({.ExpiresAt = kNow - 1}, joinKey), joinKey,
       "token validation failed"},
      {"iat ahead, in seconds", signedWith({.IssuedAt = kNow + 60}, joinKey), joinKey,
       "token validation failed"},
      {"server's join key empty", *approve, "", nullptr},
      {"server's join key not hexadecimal", *approve, "zz", nullptr},
  };
  for (const auto& c : refused) {
    commons::Status s = VerifyApproveTokenWithJoinKey(kBackground, c.token, c.serverKey, kNow);
    ASSERT_FALSE(s) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
  }
  commons::Status bad = VerifyApproveTokenWithJoinKey(
      kBackground, *CreateApproveToken(otherKey, kNow), joinKey, kNow);
  EXPECT_EQ(&bad.error().kind(), &jws::kBadSignature);
}

TEST(JoinKeyAnswerTokenTest, CertificateComesOutByteForByte) {
  const std::optional<std::string>& der = TestCertificateDer();
  ASSERT_TRUE(der);
  const std::string joinKey = join::GenerateJoinKey();
  const int64_t nowMillis = kNow * 1000 + 123;

  auto answer = CreateAnswerToken(*der, joinKey, nowMillis, kAnswerTokenLifetime);
  ASSERT_TRUE(answer) << answer.error().message();
  auto opened = OpenAnswerToken(kBackground, *answer, joinKey);
  ASSERT_TRUE(opened) << opened.error().error.message();
  EXPECT_EQ(*opened, *der);

  auto key = join::GetPaddedJoinKey(kBackground, joinKey);
  ASSERT_TRUE(key);
  auto claims = join::ExtractClaimsFromToken(*answer, *key);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->IssuedAt, nowMillis);
  EXPECT_EQ(claims->ExpiresAt, nowMillis + kAnswerTokenLifetime.count());
  EXPECT_EQ(claims->Certificate, EncodeCertificate(*der));
  EXPECT_EQ(Payload(*answer).find("subject_ip_or_dns"), std::string::npos);

  // The caller does not look at the answer's times.
  auto old = CreateAnswerToken(*der, joinKey, 1000, std::chrono::milliseconds(1));
  ASSERT_TRUE(old);
  EXPECT_EQ(OpenAnswerToken(kBackground, *old, joinKey).value_or("<failed>"), *der);
}

TEST(JoinKeyAnswerTokenTest, EachStepFailsApart) {
  const std::optional<std::string>& der = TestCertificateDer();
  ASSERT_TRUE(der);
  const std::string joinKey = join::GenerateJoinKey();
  auto withText = [&](std::string text) {
    return join::CreateTokenWithSignedPayload(CertificateClaims{.Certificate = std::move(text)},
                                                  joinKey)
        .value_or("");
  };
  const struct {
    const char* name;
    std::string token;
    std::string callerKey;
    AnswerStep step;
  } cases[] = {
      {"another join key",
       CreateAnswerToken(*der, join::GenerateJoinKey(), 1, kAnswerTokenLifetime).value_or(""),
       joinKey, AnswerStep::kExtract},
      {"caller's join key empty", withText(EncodeCertificate(*der)), "", AnswerStep::kExtract},
      {"not a token", "not-a-token", joinKey, AnswerStep::kExtract},
      {"PEM armour", withText("-----BEGIN CERTIFICATE-----"), joinKey, AnswerStep::kDecode},
      {"URL-safe alphabet", withText("-_-_"), joinKey, AnswerStep::kDecode},
      {"no public_key", withText(""), joinKey, AnswerStep::kParse},
      {"not a certificate", withText(EncodeCertificate("not a certificate")), joinKey,
       AnswerStep::kParse},
      {"trailing bytes", withText(EncodeCertificate(*der + "x")), joinKey, AnswerStep::kParse},
  };
  for (const auto& c : cases) {
    auto opened = OpenAnswerToken(kBackground, c.token, c.callerKey);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(static_cast<int>(opened.error().step), static_cast<int>(c.step)) << c.name;
  }
}

// A root-certificate service over the shared pieces: the approve token checked first, then the
// certificate asked for and put into an answer token.
class TestRootCertificateServer final : public tracker_pb::RootCertificateResource::Service {
 public:
  TestRootCertificateServer(std::string joinKey, std::string der)
      : joinKey_(std::move(joinKey)), der_(std::move(der)) {}

  grpc::Status GetRootCertificate(grpc::ServerContext*,
                                  const tracker_pb::GetRootCertificateRequest* request,
                                  tracker_pb::GetRootCertificateResponse* reply) override {
    if (auto s = VerifyApproveTokenWithJoinKey(kBackground, request->approve_token(), joinKey_, kNow);
        !s) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, s.error().message());
    }
    ++providerCalls;
    auto answer = CreateAnswerToken(der_, joinKey_, kNow * 1000, kAnswerTokenLifetime);
    if (!answer) return grpc::Status(grpc::StatusCode::UNKNOWN, answer.error().message());
    reply->set_root_certificate(*answer);
    return grpc::Status::OK;
  }

  std::atomic<int> providerCalls{0};

 private:
  std::string joinKey_;
  std::string der_;
};

TEST(RootCertificateExchangeTest, CertificateComesOutByteForByteAndBadKeysAskNothing) {
  const std::optional<std::string>& der = TestCertificateDer();
  ASSERT_TRUE(der);
  const std::string joinKey = join::GenerateJoinKey();

  TestRootCertificateServer service(joinKey, *der);
  auto server = LoopbackServer::Start([&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
  ASSERT_NE(server, nullptr);
  auto stub = tracker_pb::RootCertificateResource::NewStub(server->NewChannel());

  auto call = [&](const std::string& callerKey, tracker_pb::GetRootCertificateResponse& reply) {
    auto approve = CreateApproveToken(callerKey, kNow);
    EXPECT_TRUE(approve);
    grpc::ClientContext context;
    BoundCall(context);
    tracker_pb::GetRootCertificateRequest request;
    request.set_approve_token(approve.value_or(""));
    return stub->GetRootCertificate(&context, request, &reply);
  };

  tracker_pb::GetRootCertificateResponse refused;
  grpc::Status status = call(join::GenerateJoinKey(), refused);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(service.providerCalls.load(), 0);

  tracker_pb::GetRootCertificateResponse reply;
  ASSERT_TRUE(call(joinKey, reply).ok());
  EXPECT_EQ(service.providerCalls.load(), 1);
  auto opened = OpenAnswerToken(kBackground, reply.root_certificate(), joinKey);
  ASSERT_TRUE(opened) << opened.error().error.message();
  EXPECT_EQ(*opened, *der);
}

}  // namespace
}  // namespace p2p::common::join
