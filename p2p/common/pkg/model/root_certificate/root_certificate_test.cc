#include "p2p/common/pkg/model/root_certificate/root_certificate.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/jws/jws.h"
#include "p2p/common/pkg/model/root_certificate.grpc.pb.h"
#include "standins/common/pki.h"

namespace p2p::common::model::root_certificate {
namespace {

namespace jws = commons::crypto::jws;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using access_contracts::BoundCall;
using access_contracts::LoopbackServer;

constexpr int64_t kNow = 1700000000;  // seconds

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

// A self-signed CA certificate in DER.
std::optional<std::string> TestCertificateDer() {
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

TEST(CertificateClaimTest, DecodeAndParseFailApart) {
  const std::optional<std::string> der = TestCertificateDer();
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

// A root-certificate service over the shared pieces: the approve token checked first, then the
// certificate asked for and put into an answer token.
class TestRootCertificateServer final : public tracker_pb::RootCertificateResource::Service {
 public:
  explicit TestRootCertificateServer(std::string der) : der_(std::move(der)) {}

  grpc::Status GetRootCertificate(grpc::ServerContext*,
                                  const tracker_pb::GetRootCertificateRequest* request,
                                  tracker_pb::GetRootCertificateResponse* reply) override {
    if (auto s = VerifyApproveToken(request->approve_token(), kKey, kNow); !s) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, s.error().message());
    }
    ++providerCalls;
    reply->set_root_certificate(Sign({{"iat", kNow * 1000},
                                      {"exp", (kNow + 600) * 1000},
                                      {"public_key", EncodeCertificate(der_)}}));
    return grpc::Status::OK;
  }

  std::atomic<int> providerCalls{0};

 private:
  std::string der_;
};

TEST(RootCertificateExchangeTest, CertificateComesOutByteForByteAndBadKeysAskNothing) {
  const std::optional<std::string> der = TestCertificateDer();
  ASSERT_TRUE(der);

  TestRootCertificateServer service(*der);
  auto server = LoopbackServer::Start([&](grpc::ServerBuilder& b) { b.RegisterService(&service); });
  ASSERT_NE(server, nullptr);
  auto stub = tracker_pb::RootCertificateResource::NewStub(server->NewChannel());

  auto call = [&](const std::string& approve, tracker_pb::GetRootCertificateResponse& reply) {
    grpc::ClientContext context;
    BoundCall(context);
    tracker_pb::GetRootCertificateRequest request;
    request.set_approve_token(approve);
    return stub->GetRootCertificate(&context, request, &reply);
  };

  tracker_pb::GetRootCertificateResponse refused;
  grpc::Status status = call(Sign(nlohmann::json::object(), kOtherKey), refused);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(service.providerCalls.load(), 0);

  tracker_pb::GetRootCertificateResponse reply;
  ASSERT_TRUE(call(Sign(nlohmann::json::object()), reply).ok());
  EXPECT_EQ(service.providerCalls.load(), 1);
  jws::ParseResult answer = jws::Parse(reply.root_certificate(), kKey);
  ASSERT_TRUE(answer.Valid());
  const std::string text = answer.token->claims->at("public_key").get<std::string>();
  auto decoded = DecodeCertificate(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *der);
  EXPECT_TRUE(ParseCertificate(*decoded));
}

}  // namespace
}  // namespace p2p::common::model::root_certificate
