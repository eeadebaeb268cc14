// A peer's join through a tracker node hosted by ferrant, against platform-sim: its address as
// the node sees it, the work token, the signed TLS certificate and the root certificates, with the
// tokens signed here by the shared library and what comes back checked with OpenSSL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "access/client/utils/time.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/join/certificate_request.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/join/root_certificate.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "standins/common/jws.h"
#include "standins/common/pki.h"
#include "standins/common/tokens.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::handler {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using nlohmann::json;
using standins::testing::TrackerNode;
using standins::testing::TrackerNodeOptions;

constexpr char kJoiningPeer[] = "10.1.2.3:8088";
constexpr char kKey64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Call {
  grpc::Status status;
  std::string value;
};

std::unique_ptr<grpc::ClientContext> Deadline() {
  auto call = std::make_unique<grpc::ClientContext>();
  call->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return call;
}

std::string JoinToken(std::string_view joinKey, int64_t expiresAt) {
  p2p::common::join::JoinClaims claims;
  claims.ExpiresAt = expiresAt;
  claims.IssuedAt = access_client::utils::NowUTCMillis();
  claims.Id = "join-1";
  claims.Issuer = kJoiningPeer;
  auto token = p2p::common::join::CreateTokenWithSignedPayload(claims, joinKey);
  EXPECT_TRUE(token) << token.error().message();
  return token ? *token : "";
}

standins::common::X509Ptr CertificateFromDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return standins::common::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

standins::common::X509Ptr CertificateFromPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return standins::common::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The claims of an RS256 token that verifies with the certificate's key; null otherwise.
json VerifiedAccessClaims(const std::string& token, X509* certificate) {
  auto parsed = standins::common::ParseCompact(token);
  if (!parsed) return nullptr;
  standins::common::PkeyPtr key(X509_get_pubkey(certificate));
  if (!key || !standins::common::VerifyRsa(*parsed, key.get())) return nullptr;
  return json::parse(parsed->claims.dump());
}

class JoinHandlerProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  std::string StoredJoinKey(const TrackerNode& node) {
    auto reply = Get(node, "/api/v3/p2p/tracker/join", AdminBearer());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("join_key", "");
  }

  // A certificate of the access service as its REST API serves it, the text unchanged.
  std::string Served(std::string_view path) {
    auto admin = fixture_->platform().Join();
    EXPECT_TRUE(admin) << admin.error().message();
    auto reply = standins::testing::Fetch(
        {.url = fixture_->platform().access_url() + std::string(path),
         .headers = {{"Authorization", "Bearer " + (admin ? *admin : "")}}});
    EXPECT_TRUE(reply && reply->status == 200);
    return reply ? reply->body : "";
  }

  standins::common::X509Ptr ServedCertificate(std::string_view path) {
    auto der = commons::crypto::primitives::Base64StdDecode(Served(path));
    EXPECT_TRUE(der);
    return CertificateFromDer(der ? *der : "");
  }

  static std::shared_ptr<grpc::Channel> Plain(uint16_t port) {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                               grpc::InsecureChannelCredentials());
  }

  static Call ExchangeAuth(const std::shared_ptr<grpc::Channel>& channel,
                           const std::string& token) {
    tracker_pb::ExchangeAuthRequest request;
    request.set_join_token(token);
    tracker_pb::ExchangeAuthResponse reply;
    auto status = tracker_pb::PeerJoinResource::NewStub(channel)->ExchangeAuth(Deadline().get(),
                                                                               request, &reply);
    return {status, reply.access_token()};
  }

  static Call RootCall(const std::shared_ptr<grpc::Channel>& channel, bool tokens,
                       const std::string& approve) {
    auto stub = tracker_pb::RootCertificateResource::NewStub(channel);
    tracker_pb::GetRootCertificateRequest request;
    request.set_approve_token(approve);
    tracker_pb::GetRootCertificateResponse reply;
    auto status = tokens ? stub->GetTokensCertificate(Deadline().get(), request, &reply)
                         : stub->GetRootCertificate(Deadline().get(), request, &reply);
    return {status, reply.root_certificate()};
  }
};

TEST_F(JoinHandlerProcessTest, FindIpAnswersTheCallersAddressOnTheLoopbackListener) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  // Our own socket, so that the client's port is known.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(node->internal_port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int clientPort = ntohs(addr.sin_port);
  auto channel = grpc::CreateInsecureChannelFromFd("loopback", fd);

  tracker_pb::FindIpResponse reply;
  auto status = tracker_pb::PeerJoinResource::NewStub(channel)->FindIp(
      Deadline().get(), tracker_pb::FindIpRequest(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.ip(), "127.0.0.1:" + std::to_string(clientPort));
}

TEST_F(JoinHandlerProcessTest, ExchangeAuthTradesAFreshJoinTokenForAWorkToken) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  const std::string key = StoredJoinKey(*node);
  ASSERT_FALSE(key.empty());
  auto tokenCertificate = ServedCertificate("/api/v1/cert/root");
  ASSERT_TRUE(tokenCertificate);
  auto main = Plain(node->port());
  const int64_t now = access_client::utils::NowUTCMillis();

  Call granted = ExchangeAuth(main, JoinToken(key, now + 60000));
  ASSERT_TRUE(granted.status.ok()) << granted.status.error_message();
  json claims = VerifiedAccessClaims(granted.value, tokenCertificate.get());
  ASSERT_TRUE(claims.is_object()) << "the work token does not verify: " << granted.value;
  EXPECT_EQ(claims["sub"], std::string("peer/") + kJoiningPeer);
  EXPECT_EQ(claims["aud"], json::array({"tvmove@*"}));
  EXPECT_EQ(claims["scp"], "api:*");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);

  Call expired = ExchangeAuth(main, JoinToken(key, now - 1000));
  EXPECT_FALSE(expired.status.ok());
  EXPECT_EQ(
      expired.status.error_message().rfind(
          "token expires at " + std::to_string(now - 1000) + " but verification faild at ", 0),
      0u)
      << expired.status.error_message();

  // Tokens the check must refuse: another algorithm, none at all, another key.
  auto rsa = standins::common::TokenSigner::Generate("not the join key");
  ASSERT_TRUE(rsa);
  const json body = {{"exp", now + 60000}, {"iat", now}, {"iss", kJoiningPeer}};
  auto rs256 = (*rsa)->SignRs256(standins::common::Json::parse(body.dump()));
  auto unsigned_ = standins::common::SignCompact(
      {{"alg", "none"}, {"typ", "JWT"}}, standins::common::Json::parse(body.dump()), "none", {});
  ASSERT_TRUE(rs256 && unsigned_);
  for (const std::string& refused :
       {*rs256, *unsigned_, JoinToken("ffeeddccbbaa99887766554433221100", now + 60000)}) {
    Call call = ExchangeAuth(main, refused);
    EXPECT_FALSE(call.status.ok()) << refused;
    EXPECT_TRUE(call.value.empty());
  }
  EXPECT_TRUE(node->WaitForTrackerLog("Verify token failed with error "));
}

TEST_F(JoinHandlerProcessTest, AConfiguredKeyOf64HexDigitsChecksWhatItSigns) {
  TrackerNode* node = StartReadyNode({.tracker_yaml = std::string("joinKey: ") + kKey64 + "\n"});
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(StoredJoinKey(*node), kKey64);
  auto main = Plain(node->port());
  Call granted =
      ExchangeAuth(main, JoinToken(kKey64, access_client::utils::NowUTCMillis() + 60000));
  EXPECT_TRUE(granted.status.ok()) << granted.status.error_message();
  EXPECT_FALSE(granted.value.empty());

  auto approve =
      p2p::common::join::CreateApproveToken(kKey64, access_client::utils::NowUTCSeconds());
  ASSERT_TRUE(approve);
  Call root = RootCall(Plain(node->insecure_port()), false, *approve);
  ASSERT_TRUE(root.status.ok()) << root.status.error_message();
  EXPECT_TRUE(
      p2p::common::join::OpenAnswerToken(commons::Context::Background(), root.value, kKey64));
}

TEST_F(JoinHandlerProcessTest, SignCertificateAnswersACertificateOfTheCaInAShortToken) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  const std::string key = StoredJoinKey(*node);
  auto peerKey = standins::common::GenerateRsaKey(2048);
  ASSERT_TRUE(peerKey);
  auto publicDer = standins::common::PublicKeyDer(peerKey->get());
  ASSERT_TRUE(publicDer);
  auto request = p2p::common::join::CreateTokenWithSignedPayload(
      p2p::common::join::CertificateRequestClaims(*publicDer, "peer1.local:8088",
                                                  access_client::utils::NowUTCMillis()),
      key);
  ASSERT_TRUE(request);

  tracker_pb::SignCertificateRequest call;
  call.set_peer_certificate_token(*request);
  tracker_pb::SignCertificateResponse reply;
  auto status = tracker_pb::PeerJoinResource::NewStub(Plain(node->port()))
                    ->SignCertificate(Deadline().get(), call, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();

  auto tokenCertificate = ServedCertificate("/api/v1/cert/root");
  ASSERT_TRUE(tokenCertificate);
  json claims = VerifiedAccessClaims(reply.signed_certificate_token(), tokenCertificate.get());
  ASSERT_TRUE(claims.is_object()) << reply.signed_certificate_token();
  EXPECT_EQ(claims["sub"], "peer/peer1.local");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 30);
  auto pem = commons::crypto::primitives::Base64StdDecode(claims.value("ext", ""));
  ASSERT_TRUE(pem);
  auto certificate = CertificateFromPem(*pem);
  ASSERT_TRUE(certificate) << *pem;
  EXPECT_EQ(X509_check_host(certificate.get(), "peer1.local", 0, 0, nullptr), 1);
  auto ca = ServedCertificate("/api/v1/cert/ca");
  ASSERT_TRUE(ca);
  standins::common::PkeyPtr caKey(X509_get_pubkey(ca.get()));
  EXPECT_EQ(X509_verify(certificate.get(), caKey.get()), 1);
  standins::common::PkeyPtr certifiedKey(X509_get_pubkey(certificate.get()));
  EXPECT_EQ(EVP_PKEY_eq(certifiedKey.get(), peerKey->get()), 1);

  // A request signed with another key reaches no access service.
  auto forged = p2p::common::join::CreateTokenWithSignedPayload(
      p2p::common::join::CertificateRequestClaims(*publicDer, "peer1.local:8088", 0),
      "ffeeddccbbaa99887766554433221100");
  ASSERT_TRUE(forged);
  call.set_peer_certificate_token(*forged);
  EXPECT_FALSE(tracker_pb::PeerJoinResource::NewStub(Plain(node->port()))
                   ->SignCertificate(Deadline().get(), call, &reply)
                   .ok());
}

TEST_F(JoinHandlerProcessTest, RootCertificatesOnThePlainListener) {
  TrackerNode* node = StartReadyNode();
  ASSERT_NE(node, nullptr);
  const std::string key = StoredJoinKey(*node);
  auto plain = Plain(node->insecure_port());
  const int64_t nowSeconds = access_client::utils::NowUTCSeconds();
  auto approve = p2p::common::join::CreateApproveToken(key, nowSeconds);
  ASSERT_TRUE(approve);
  auto hmacKey = p2p::common::join::GetPaddedJoinKey(commons::Context::Background(), key);
  ASSERT_TRUE(hmacKey);

  struct Case {
    bool tokens;
    const char* path;
  } cases[] = {{false, "/api/v1/cert/ca"}, {true, "/api/v1/cert/root"}};
  for (const auto& c : cases) {
    Call answer = RootCall(plain, c.tokens, *approve);
    ASSERT_TRUE(answer.status.ok()) << c.path << ": " << answer.status.error_message();
    auto parsed = standins::common::ParseCompact(answer.value);
    ASSERT_TRUE(parsed) << c.path;
    EXPECT_TRUE(standins::common::VerifyHs256(*parsed, *hmacKey)) << c.path;
    const std::string served = Served(c.path);
    EXPECT_EQ(parsed->claims.value("public_key", ""), served) << c.path;
    EXPECT_FALSE(parsed->claims.contains("subject_ip_or_dns")) << c.path;
    EXPECT_EQ(parsed->claims.value("exp", int64_t{0}) - parsed->claims.value("iat", int64_t{0}),
              p2p::common::join::kAnswerTokenLifetime.count())
        << c.path;
    auto der =
        p2p::common::join::OpenAnswerToken(commons::Context::Background(), answer.value, key);
    ASSERT_TRUE(der) << c.path << ": " << der.error().error.message();
    EXPECT_EQ(commons::crypto::primitives::Base64StdEncode(*der), served) << c.path;
  }

  auto forged =
      p2p::common::join::CreateApproveToken("ffeeddccbbaa99887766554433221100", nowSeconds);
  ASSERT_TRUE(forged);
  Call refused = RootCall(plain, false, *forged);
  EXPECT_FALSE(refused.status.ok());
  ASSERT_TRUE(node->WaitForTrackerLog("Error error verifying token "));
  std::smatch warn;
  const std::string log = node->TrackerLog();
  EXPECT_TRUE(
      std::regex_search(log, warn, std::regex(R"(\[WARN *\][^\n]*Error error verifying token)")))
      << log;

  tracker_pb::FindIpResponse ip;
  EXPECT_EQ(tracker_pb::PeerJoinResource::NewStub(plain)
                ->FindIp(Deadline().get(), tracker_pb::FindIpRequest(), &ip)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // The plain listener's access log: each call with its code.
  const std::string method = R"(/com\.tarvos\.p2p\.v1\.tracker\.RootCertificateResource/)";
  for (const std::string& line :
       {method + R"(GetRootCertificate\]\[0\])", method + R"(GetTokensCertificate\]\[0\])",
        method + R"(GetRootCertificate\]\[)" + std::to_string(refused.status.error_code()) +
            R"(\])"}) {
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[grpc\]\[unary\]\[[^\]]+\]\[)" + line)))
        << line << "\n"
        << log;
  }
}

}  // namespace
}  // namespace p2p::tracker::handler
