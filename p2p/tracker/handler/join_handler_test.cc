#include "p2p/tracker/handler/join_handler.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "access/client/utils/time.h"
#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/join/join_key.h"
#include "p2p/common/join/root_certificate.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/ha/fake_platform_config.h"
#include "p2p/tracker/service/join_testutil.h"
#include "standins/common/jws.h"

namespace p2p::tracker::handler {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
namespace fakes = p2p::tracker::service::join_fakes;
using ::testing::Contains;

const commons::Context kHandlerCtx = commons::Context::Background();
constexpr char kHandlerKey[] = "000102030405060708090a0b0c0d0e0f";

// The two join handlers over the real services, served on a unix socket: a transport that gives
// the caller no network address.
struct JoinServer {
  explicit JoinServer(const std::string& storedKey) {
    store->Put("p2p_join_key", R"({"key":")" + storedKey + "\"}");
    auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
    auto access = std::make_shared<fakes::JoinTestAccess>(tokens, certificates);
    auto ha =
        p2p::tracker::service::ha::NewHaService(kHandlerCtx, bearer, config, nullptr, store, {});
    auto joins = p2p::tracker::service::NewJoinService(kHandlerCtx, bearer, config, access, ha);
    auto certs = p2p::tracker::service::NewCertificateService(kHandlerCtx, bearer, access);
    join = NewPeerJoinHandler(kHandlerCtx, bearer, joins, certs, ha);
    roots = NewRootCertificateResourceServer(kHandlerCtx, config, bearer, certs, ha);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    builder.RegisterService(join.get());
    builder.RegisterService(roots.get());
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  }
  ~JoinServer() {
    if (server) server->Shutdown(std::chrono::system_clock::now());
    ::unlink(socket.c_str());
  }

  static std::unique_ptr<grpc::ClientContext> Call() {
    auto call = std::make_unique<grpc::ClientContext>();
    call->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return call;
  }

  grpc::Status RootCertificate(const std::string& approve) {
    tracker_pb::GetRootCertificateRequest request;
    request.set_approve_token(approve);
    tracker_pb::GetRootCertificateResponse reply;
    return tracker_pb::RootCertificateResource::NewStub(channel)->GetRootCertificate(
        Call().get(), request, &reply);
  }

  static inline int servers = 0;
  std::string socket = ::testing::TempDir() + "join-handler-" + std::to_string(::getpid()) + "-" +
                       std::to_string(++servers) + ".sock";
  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::service::ha::FakePlatformConfig> store =
      std::make_shared<p2p::tracker::service::ha::FakePlatformConfig>();
  std::shared_ptr<fakes::RecordingTokens> tokens = std::make_shared<fakes::RecordingTokens>();
  std::shared_ptr<fakes::ScriptedCertificates> certificates =
      std::make_shared<fakes::ScriptedCertificates>();
  std::shared_ptr<grpc::Service> join;
  std::shared_ptr<grpc::Service> roots;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

TEST(PeerJoinHandler, FindIpWithoutANetworkAddressFails) {
  JoinServer s(kHandlerKey);
  ASSERT_TRUE(s.server);
  tracker_pb::FindIpResponse reply;
  auto status = tracker_pb::PeerJoinResource::NewStub(s.channel)->FindIp(
      JoinServer::Call().get(), tracker_pb::FindIpRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "find ip request failed");
  EXPECT_THAT(s.sink->Lines(), Contains("Find ip request failed"));
}

TEST(PeerJoinHandler, ErrorsKeepTheCodeOfTheirGeneralKind) {
  // An empty stored key is refused before any token is read.
  JoinServer empty("");
  ASSERT_TRUE(empty.server);
  tracker_pb::SignCertificateRequest sign;
  sign.set_peer_certificate_token("x.y.z");
  tracker_pb::SignCertificateResponse signReply;
  EXPECT_EQ(tracker_pb::PeerJoinResource::NewStub(empty.channel)
                ->SignCertificate(JoinServer::Call().get(), sign, &signReply)
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(empty.certificates->signRequests.empty());

  // A signed approve token whose expiry passed.
  JoinServer s(kHandlerKey);
  ASSERT_TRUE(s.server);
  auto hmac = p2p::common::join::GetPaddedJoinKey(kHandlerCtx, kHandlerKey);
  ASSERT_TRUE(hmac);
  auto expired = standins::common::SignCompact(
      {{"alg", "HS256"}, {"typ", "JWT"}}, {{"exp", access_client::utils::NowUTCSeconds() - 60}},
      "HS256", {.secret = *hmac});
  ASSERT_TRUE(expired);
  auto status = s.RootCertificate(*expired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "token validation failed");
  EXPECT_THAT(s.sink->Lines(), Contains("Error error verifying token token validation failed"));

  // A certificate source that fails: a plain error, UNKNOWN with its text.
  s.certificates->rootCa = commons::Unexpected(commons::Errorf("ca endpoint down"));
  auto approve =
      p2p::common::join::CreateApproveToken(kHandlerKey, access_client::utils::NowUTCSeconds());
  ASSERT_TRUE(approve);
  status = s.RootCertificate(*approve);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "ca endpoint down");
  EXPECT_THAT(s.sink->Lines(), Contains("Error getting root certificate ca endpoint down"));
}

}  // namespace
}  // namespace p2p::tracker::handler
