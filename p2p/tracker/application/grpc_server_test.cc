#include "p2p/tracker/application/grpc_server.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "p2p/common/rpc/status.h"
#include "p2p/tracker/application/app_testutil.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "standins/common/tokens.h"

namespace p2p::tracker::application {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;

// GetRootCertificate fails with a plain error, GetTokensCertificate answers.
class ScriptedRootCert final : public tracker_pb::RootCertificateResource::Service {
 public:
  grpc::Status GetRootCertificate(grpc::ServerContext*,
                                  const tracker_pb::GetRootCertificateRequest*,
                                  tracker_pb::GetRootCertificateResponse*) override {
    return p2p::common::rpc::ToGrpcStatus(commons::Errorf("no certificate here"));
  }
  grpc::Status GetTokensCertificate(grpc::ServerContext*,
                                    const tracker_pb::GetRootCertificateRequest*,
                                    tracker_pb::GetRootCertificateResponse*) override {
    return grpc::Status::OK;
  }
};

TEST(StartGrpcServer, LogsEveryCallWithItsTypeMethodAndCode) {
  auto sink = std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer(sink);
  ScriptedRootCert service;
  // The server is addressed by text: take a port that was free a moment ago.
  const int free = testing::FreeLoopbackPort();
  ASSERT_GT(free, 0);

  const std::string address = commons::Sprintf("127.0.0.1:%d", free);
  auto server = StartGrpcServer(commons::Context::Background(), bearer,
                                [&](grpc::ServerBuilder& b) { b.RegisterService(&service); },
                                address, {.maximumMessageSizeMb = 2000});
  ASSERT_TRUE(server);
  EXPECT_THAT(sink->Lines(), Contains("Starting on " + address));

  auto stub = tracker_pb::RootCertificateResource::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  tracker_pb::GetRootCertificateRequest request;
  tracker_pb::GetRootCertificateResponse reply;
  {
    grpc::ClientContext call;
    EXPECT_EQ(stub->GetRootCertificate(&call, request, &reply).error_code(), grpc::UNKNOWN);
  }
  {
    grpc::ClientContext call;
    EXPECT_TRUE(stub->GetTokensCertificate(&call, request, &reply).ok());
  }
  server->Shutdown();
  std::vector<std::string> calls;
  for (const auto& line : sink->Lines()) {
    if (line.starts_with("[grpc]")) calls.push_back(line);
  }
  ASSERT_EQ(calls.size(), 2u);
  const std::string duration = R"(\[[0-9.]+(ns|µs|us|ms|s)\])";
  EXPECT_THAT(
      calls[0],
      MatchesRegex(
          R"(\[grpc\]\[unary\])" + duration +
          R"(\[/com\.tarvos\.p2p\.v1\.tracker\.RootCertificateResource/GetRootCertificate\]\[2\])"));
  EXPECT_THAT(
      calls[1],
      MatchesRegex(
          R"(\[grpc\]\[unary\])" + duration +
          R"(\[/com\.tarvos\.p2p\.v1\.tracker\.RootCertificateResource/GetTokensCertificate\]\[0\])"));
}

TEST(StartGrpcServer, AnAddressInUseIsAPanic) {
  auto sink = std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer(sink);
  // A plain socket holds the port (without port reuse).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = commons::Sprintf("127.0.0.1:%d", ntohs(addr.sin_port));
  ScriptedRootCert service;
  EXPECT_THROW((void)StartGrpcServer(commons::Context::Background(), bearer,
                                     [&](grpc::ServerBuilder& b) { b.RegisterService(&service); },
                                     address, {}),
               commons::PanicError);
  EXPECT_THAT(sink->Lines(), Contains(HasSubstr("Failed to listen: " + address)));
  ::close(fd);
}

TEST(PemBlock, WrapsBase64InLinesOf64) {
  const std::string pem = PemBlock("RSA PRIVATE KEY", std::string(100, '\x01'));
  EXPECT_THAT(pem,
              MatchesRegex("-----BEGIN RSA PRIVATE KEY-----\n[A-Za-z0-9+/]{64}\n[A-Za-z0-9+/]{64}\n"
                           "[A-Za-z0-9+/=]{8}\n"
                           "-----END RSA PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace p2p::tracker::application

namespace p2p::tracker::application {
namespace {

// Signs like the access service, with a test CA, and keeps the subjects it was asked for.
class CaCertificateService final : public access_client::tokens::CertificateService {
 public:
  explicit CaCertificateService(const standins::common::TestCa& ca) : ca_(ca) {}
  commons::Result<access_client::tokens::SignCertificateResponse> CreateSignedCertificate(
      const commons::Context&, const access_client::tokens::SignCertificateRequest& r) override {
    subjects.push_back(r.SubjectIpOrDns);
    auto signedCert = ca_.SignCertificate(r.PublicKey, r.SubjectIpOrDns);
    if (!signedCert) return commons::Unexpected(signedCert.error());
    return access_client::tokens::SignCertificateResponse{*signedCert};
  }
  commons::Result<std::string> FindRootCA(const commons::Context&) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
  commons::Result<std::string> FindTokenCA(const commons::Context&) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
  commons::Result<access_client::tokens::TlsKeyPair> GenerateTlsKeyPair(
      const commons::Context&) override {
    return access_client::tokens::GenerateTlsKeyPair();
  }
  std::vector<std::string> subjects;

 private:
  const standins::common::TestCa& ca_;
};

bool BecomesReady(const std::shared_ptr<grpc::Channel>& channel, std::chrono::seconds limit) {
  return channel->WaitForConnected(std::chrono::system_clock::now() + limit);
}

TEST(ConfigureGrpcSecureServer, ServesTlsWithTheSignedCertificateForItsOwnHost) {
  auto ca = standins::common::TestCa::Generate("tracker test CA");
  ASSERT_TRUE(ca);
  auto certs = std::make_shared<CaCertificateService>(**ca);
  testing::TestAccess access(nullptr, certs);
  auto sink = std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer(sink);
  p2p::tracker::config::TrackerConfigImpl config;
  config.Port = testing::FreeLoopbackPort();
  config.SelfAddress = "localhost:" + std::to_string(config.Port);

  InitAppBundle bundle;
  bundle.rootcertHandler = std::make_shared<ScriptedRootCert>();
  CloseList closeList = ConfigureGrpcSecureServer(commons::Context::Background(), config, bearer,
                                                  access, nullptr, bundle, {}, {});
  ASSERT_EQ(closeList.size(), 1u);
  EXPECT_EQ(certs->subjects, (std::vector<std::string>{"localhost"}));
  EXPECT_THAT(sink->Lines(), Contains("Setting up secure server"));

  auto caDer = commons::crypto::primitives::Base64StdDecode((*ca)->CertificateBase64());
  ASSERT_TRUE(caDer);
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = PemBlock("CERTIFICATE", *caDer);
  const std::string target = "localhost:" + std::to_string(config.Port);
  EXPECT_TRUE(BecomesReady(grpc::CreateChannel(target, grpc::SslCredentials(trust)),
                           std::chrono::seconds(20)));
  EXPECT_FALSE(BecomesReady(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()),
                            std::chrono::seconds(2)));
  closeList.back()(commons::Context::Background());
}

}  // namespace
}  // namespace p2p::tracker::application
