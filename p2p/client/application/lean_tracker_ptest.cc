// A parent peer's lean tracker on its own TLS gRPC server on 127.0.0.1: the parent's tracker
// client and download engine over a FakeTracker (its central tracker) and FakePeers (the peers
// that serve files), and children that are plain gRPC clients with tokens of the test minter.
#include "p2p/client/application/lean_tracker.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "commons/crypto/primitives.h"
#include "p2p/client/application/grpc_server_testutil.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/engine/download_service_impl.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/peer_join.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/common/protocols/proxy.grpc.pb.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "p2p/common/protocols/root_certificate.grpc.pb.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"

namespace p2p::client::application {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
namespace common_pb = com::tarvos::p2p::v1::common;
using namespace std::chrono_literals;
using common::pieces::kPieceSize;

const char kMissing[] = "repo/missing.bin";

std::string LeanContent(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
  return s;
}

std::string FullBitfield(int64_t size) {
  const int64_t pieces = (size + kPieceSize - 1) / kPieceSize;
  std::string bits(static_cast<size_t>((pieces + 7) / 8), '\0');
  for (int64_t i = 0; i < pieces; ++i) bits[i / 8] |= static_cast<char>(1 << (i % 8));
  return bits;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Depotry is never reached in these tests.
class NoDepotry final : public common::authentication::Client {
 public:
  common::authentication::DepotryReply DoRequest(const commons::Context&, std::string_view,
                                                 std::string, const commons::http::header::Header&,
                                                 std::string_view) override {
    return {.status = 503};
  }
};

// A child of the parent: a plain client of the parent's tracker services with its own system
// token.
struct Child {
  std::string url;
  std::string systemToken;
};

class LeanTrackerTest : public testutil::PeerServerTestBase {
 protected:
  void SetUp() override {
    PeerServerTestBase::SetUp();
    if (HasFatalFailure()) return;
    watch_ = home_.Path() + "/watch";
    std::filesystem::create_directories(watch_);
    // The managed settings come back with every registration, as from a real tracker.
    auto reply = std::make_shared<tracker_pb::RegisterPeerResponse>();
    reply->mutable_peer_config()->set_revision(1);
    reply->mutable_peer_config()->set_bytes(
        "p2p:\n  peer:\n    maximumErrorDelayMillis: 320\n    maximumCallTimeoutMillis: 5000\n"
        "    reportAvailabilityIntervalMillis: 200\n");
    tracker_->SetReply("RegisterPeer", reply);
    parentConfig_ = NewConfigService(Builder()
                                         .SelfGrpcAddress(SelfAddress())
                                         .WatchFolder(watch_)
                                         .MaximumErrorDelayMillis(320)
                                         .MaximumCallTimeoutMillis(5000)
                                         .ReportAvailabilityIntervalMillis(200));
    store_ = storage::file::NewBitfieldStorageService(ctx_, parentConfig_, bearer_);
    auto root = tracker::NewTrackerConnector(
        tracker_pb::PeerTrackingResource::NewStub(TrustedTlsChannel()), tracker_->TlsAddress());
    auto keys = std::make_shared<testing::FixedSystemToken>("parent-system-token");
    auto roots = std::make_shared<testing::FixedRoots>(pki_->CaPem());
    trackerClient_ = tracker::NewTrackerService(
        ctx_, parentConfig_, bearer_, store_, roots, keys, root,
        std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
    auto splicer = peer::download::NewSplicerService(ctx_, parentConfig_, bearer_, store_,
                                                     trackerClient_);
    auto registrar =
        peer::download::clients::NewDownloadingClientsRegistrar(parentConfig_, store_, bearer_);
    auto relay = peer::download::NewDownloadResultsProxy(ctx_, parentConfig_, bearer_);
    auto engine = peer::download::engine::NewDownloadService(ctx_, parentConfig_, bearer_,
                                                             splicer, store_, trackerClient_,
                                                             roots, nullptr, registrar, std::move(relay));
    auto send = peer::download::send::NewService(engine, bearer_);

    auto server = Init([](PeerGrpcServer&) {});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    auto [life, stop] = commons::WithCancel(ctx_);
    life_ = life;
    stopLife_ = stop;
    lean_ = InitLeanTracker(life_, BearerPtr(), parentConfig_,
                            {.access = access_,
                             .depotry = std::make_shared<NoDepotry>(),
                             .keyService = keys,
                             .fileStore = store_,
                             .sendService = send},
                            *server_, bearer_.logger);
    ASSERT_TRUE(ServeGrpcServer(ctx_, Log(), SelfAddress(), *server_));
    trackerClient_->SetCompanionTracker(ctx_, lean_.service);
    ASSERT_TRUE(trackerClient_->RegisterOnTracker(ctx_));
    channel_ = TrustingChannel();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : Log().Lines()) std::cerr << line.text << "\n";
    }
    stopLife_();
    if (server_) server_->Stop();
    trackerClient_.reset();
    peers_.clear();
    PeerServerTestBase::TearDown();
  }

  common::LoggerBearerPtr BearerPtr() {
    return common::LoggerBearerPtr(std::shared_ptr<void>(), &bearer_);
  }

  Child NewChild(int port) {
    Child child{"127.0.0.1:" + std::to_string(port), ""};
    const int64_t now = std::time(nullptr);
    auto token = pki_->TokenKey().Mint({{"aud", {"tvmove@*"}},
                                        {"sub", "peer/" + child.url},
                                        {"iat", now},
                                        {"exp", now + 3600},
                                        {"jti", "child"}});
    EXPECT_TRUE(token);
    if (token) child.systemToken = *token;
    return child;
  }

  // A call context of the child: its system token, a download token when given, 5 s.
  std::unique_ptr<grpc::ClientContext> Call(const Child& child, const std::string& download = "") {
    auto call = std::make_unique<grpc::ClientContext>();
    call->AddMetadata("system-auth", child.systemToken);
    if (!download.empty()) call->AddMetadata("user-auth", download);
    call->set_deadline(std::chrono::system_clock::now() + 5s);
    return call;
  }

  grpc::Status Register(const Child& child) {
    tracker_pb::RegisterPeerRequest req;
    req.set_client_url(child.url);
    req.set_version("1.0");
    tracker_pb::RegisterPeerResponse reply;
    return Tracking().RegisterPeer(Call(child).get(), req, &reply);
  }

  grpc::Status Heartbeat(const Child& child, int64_t revision,
                         tracker_pb::PeerAvailableResponse* reply) {
    tracker_pb::PeerAvailableRequest req;
    req.set_peer_url(child.url);
    req.set_peer_config_revision(revision);
    return Tracking().PeerAvailable(Call(child).get(), req, reply);
  }

  grpc::Status PeersInfo(const Child& child, const std::string& file, const std::string& token,
                         tracker_pb::GetPeersInfoResponse* reply) {
    tracker_pb::GetPeersInfoRequest req;
    req.set_client_url(child.url);
    req.set_filename(file);
    return Tracking().PeersInfo(Call(child, token).get(), req, reply);
  }

  tracker_pb::PeerTrackingResource::Stub& Tracking() {
    if (!tracking_) tracking_ = tracker_pb::PeerTrackingResource::NewStub(channel_);
    return *tracking_;
  }

  testing::FakePeer& AddPeer(const std::string& file, const std::string& content) {
    auto peer = testing::FakePeer::Start(pki_);
    EXPECT_NE(peer, nullptr);
    peer->Serve(file, content);
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  // The central tracker names the serving peers as holders of the whole file.
  void CentralListsServingPeers(const std::string& content) {
    auto reply = std::make_shared<tracker_pb::GetPeersInfoResponse>();
    for (const auto& peer : peers_) {
      auto* info = reply->add_peers();
      info->set_client_url(peer->Address());
      info->set_peer_id(peer->Address());
      info->set_peer_type(tracker_pb::PeerInfo::SEEDER);
      info->set_bitfield(FullBitfield(static_cast<int64_t>(content.size())));
    }
    reply->set_size(static_cast<int64_t>(content.size()));
    reply->set_checksum(*commons::crypto::primitives::HexDecode(
        commons::crypto::primitives::Sha256Hex(content)));
    tracker_->SetReply("PeersInfo", reply);
  }

  // The central tracker's heartbeat reply names the parent as holder of the file, seen now.
  void CentralListsParentAsHolder(const std::string& file, int64_t size) {
    auto reply = std::make_shared<tracker_pb::PeerAvailableResponse>();
    auto* parent = reply->add_peers_availability();
    parent->set_peer_url(SelfAddress());
    parent->set_last_seen(NowNanos());
  parent->set_group("default-group");  // the children's group: the selection looks there
  parent->set_parent_group("default-group");
    auto* f = parent->add_files();
    f->set_filename(file);
    f->set_bitfield(FullBitfield(size));
    f->set_size(size);
    f->set_finished(true);
    tracker_->SetReply("PeerAvailable", reply);
  }

  std::string ReadWatched(const std::string& file) {
    std::ifstream in(watch_ + "/" + file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::string watch_;
  config::ServicePtr parentConfig_;
  storage::file::BitfieldStorageServicePtr store_;
  tracker::TrackerServicePtr trackerClient_;
  PeerGrpcServerPtr server_;
  commons::Context life_ = ctx_;
  commons::CancelFunc stopLife_ = [] {};
  LeanTracker lean_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tracker_pb::PeerTrackingResource::Stub> tracking_;
  std::vector<std::unique_ptr<testing::FakePeer>> peers_;
};

TEST_F(LeanTrackerTest, ServesTheSixTrackerServicesWithoutAJoinKeyAndGoesOn) {
  const Child child = NewChild(7001);
  // PeerJoinResource: FindIp answers the caller's address; the calls that need the join key fail.
  auto join = tracker_pb::PeerJoinResource::NewStub(channel_);
  tracker_pb::FindIpResponse ip;
  ASSERT_TRUE(join->FindIp(Call(child).get(), {}, &ip).ok());
  EXPECT_TRUE(ip.ip().starts_with("127.0.0.1")) << ip.ip();
  tracker_pb::ExchangeAuthRequest exchange;
  exchange.set_join_token("any");
  tracker_pb::ExchangeAuthResponse exchanged;
  grpc::Status s = join->ExchangeAuth(Call(child).get(), exchange, &exchanged);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_message().find("join key"), std::string::npos) << s.error_message();
  tracker_pb::SignCertificateRequest sign;
  sign.set_peer_certificate_token("any");
  tracker_pb::SignCertificateResponse signed_;
  s = join->SignCertificate(Call(child).get(), sign, &signed_);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_message().find("join key"), std::string::npos) << s.error_message();
  // RootCertificateResource
  auto roots = tracker_pb::RootCertificateResource::NewStub(channel_);
  tracker_pb::GetRootCertificateRequest approve;
  approve.set_approve_token("any");
  tracker_pb::GetRootCertificateResponse root;
  s = roots->GetRootCertificate(Call(child).get(), approve, &root);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_message().find("join key"), std::string::npos) << s.error_message();
  // PeerTrackingResource: a call without tokens is refused; the parent still serves after all.
  tracker_pb::GetPeersInfoRequest info;
  info.set_client_url(child.url);
  info.set_filename(kMissing);
  tracker_pb::GetPeersInfoResponse peers;
  grpc::ClientContext bare;
  bare.set_deadline(std::chrono::system_clock::now() + 5s);
  EXPECT_FALSE(Tracking().PeersInfo(&bare, info, &peers).ok());
  EXPECT_TRUE(Register(child).ok());
  // TrackerPeersResource
  auto trackers = tracker_pb::TrackerPeersResource::NewStub(channel_);
  tracker_pb::ReportTrackerPeerAvailableRequest node;
  node.set_tracker_url("127.0.0.1:1");
  node.set_node_id("n");
  tracker_pb::ReportTrackerPeerAvailableResponse nodeReply;
  s = trackers->ReportTrackerPeerAvailable(Call(child).get(), node, &nodeReply);
  EXPECT_NE(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
  // UsageResource
  auto usage = tracker_pb::UsageResource::NewStub(channel_);
  tracker_pb::ReportUsageRequest report;
  report.set_path(kMissing);
  report.set_peer_address(child.url);
  tracker_pb::ReportUsageResponse usageReply;
  s = usage->ReportUsage(Call(child).get(), report, &usageReply);
  EXPECT_TRUE(s.ok()) << s.error_message();
  // The request relay (package common): served, Depotry's failure relayed in the reply.
  auto relay = common_pb::Resource::NewStub(channel_);
  common_pb::ProxyRequest proxied;
  proxied.set_method("GET");
  proxied.set_uri("/api/system/ping");
  common_pb::ProxyResponse relayed;
  s = relay->Proxy(Call(child).get(), proxied, &relayed);
  EXPECT_NE(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
}

TEST_F(LeanTrackerTest, AChildsAvailabilityGoesUpInTheParentsNextHeartbeat) {
  const Child child = NewChild(7002);
  ASSERT_TRUE(Register(child).ok());
  tracker_pb::ReportPieceRequest piece;
  piece.set_peer_url(child.url);
  piece.set_filename("repo/child.bin");
  piece.set_piece_number(0);
  tracker_pb::ReportPieceResponse pieceReply;
  ASSERT_TRUE(Tracking().ReportPiece(Call(child).get(), piece, &pieceReply).ok());
  // The availability report is what goes up, with what the child holds by then.
  tracker_pb::PeerAvailableResponse beat;
  ASSERT_TRUE(Heartbeat(child, 0, &beat).ok());

  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& call : tracker_->Calls("PeerAvailable")) {
      const auto& req = static_cast<const tracker_pb::PeerAvailableRequest&>(*call.request);
      for (const auto& c : req.children_peers_availability()) {
        if (c.peer_url() != child.url) continue;
        for (const auto& f : c.files()) {
          if (f.filename() == "repo/child.bin") return true;
        }
      }
    }
    return false;
  }));
}

TEST_F(LeanTrackerTest, AMissingFileIsFetchedOnceWithTheChildsTokenAndThenListsTheParent) {
  const std::string content = LeanContent(3 * 1024 * 1024 + 11);
  testing::FakePeer& serving = AddPeer(kMissing, content);
  CentralListsServingPeers(content);
  const Child first = NewChild(7003);
  const Child second = NewChild(7004);
  ASSERT_TRUE(Register(first).ok());
  ASSERT_TRUE(Register(second).ok());
  const std::string token = serving.DownloadToken(kMissing);

  // A wrong download token: the error, and nothing starts.
  tracker_pb::GetPeersInfoResponse refused;
  EXPECT_FALSE(PeersInfo(first, kMissing, serving.DownloadToken("repo/other.bin"), &refused).ok());

  // Two children at once: each gets an empty list at once.
  auto ask = [&](const Child& child) {
    tracker_pb::GetPeersInfoResponse reply;
    grpc::Status s = PeersInfo(child, kMissing, token, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply.peers_size();
  };
  auto a = std::async(std::launch::async, ask, first);
  auto b = std::async(std::launch::async, ask, second);
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);

  // The parent downloads the file into its watch folder, once, with the child's token.
  ASSERT_TRUE(WaitUntil([&] { return ReadWatched(kMissing) == content; }));
  EXPECT_EQ(serving.PieceCalls(0), 1);
  EXPECT_EQ(serving.PieceCalls(1), 1);
  const auto asked = tracker_->Calls("PeersInfo");
  ASSERT_FALSE(asked.empty());
  for (const auto& call : asked) {
    auto it = call.metadata.find("user-auth");
    ASSERT_NE(it, call.metadata.end());
    EXPECT_EQ(it->second, token);
  }

  // The parent's next heartbeat names it as holder; the child's repeated request lists it.
  EXPECT_TRUE(WaitUntil([&] {
    // A newer record each time, as the central tracker's: the registry keeps only newer ones.
    CentralListsParentAsHolder(kMissing, static_cast<int64_t>(content.size()));
    tracker_pb::GetPeersInfoResponse reply;
    if (!PeersInfo(first, kMissing, token, &reply).ok()) return false;
    for (const auto& p : reply.peers()) {
      if (p.client_url() == SelfAddress()) return true;
    }
    return false;
  }));
  EXPECT_EQ(serving.PieceCalls(0), 1);
}

TEST_F(LeanTrackerTest, EveryConfigurationUpdateGivesTheChildrenALargerRevision) {
  const Child child = NewChild(7005);
  ASSERT_TRUE(Register(child).ok());
  tracker_pb::PeerAvailableResponse first;
  ASSERT_TRUE(Heartbeat(child, 0, &first).ok());
  ASSERT_TRUE(first.has_peer_config());
  const int64_t before = first.peer_config().revision();
  EXPECT_GT(before, 0);

  std::this_thread::sleep_for(5ms);  // revisions are milliseconds
  parentConfig_->Update(ctx_, 2, nullptr);
  tracker_pb::PeerAvailableResponse second;
  ASSERT_TRUE(Heartbeat(child, before, &second).ok());
  ASSERT_TRUE(second.has_peer_config());
  EXPECT_GT(second.peer_config().revision(), before);
}

TEST_F(LeanTrackerTest, ARefusedConfigurationIsLoggedAndTheChildrenKeepThePreviousOne) {
  const Child child = NewChild(7007);
  ASSERT_TRUE(Register(child).ok());
  tracker_pb::PeerAvailableResponse first;
  ASSERT_TRUE(Heartbeat(child, 0, &first).ok());
  const int64_t before = first.peer_config().revision();

  // The tracker's validator refuses a report interval above 300 s; the peer itself goes on.
  ASSERT_TRUE(parentConfig_->UpdateBytes(
      ctx_, 3, "p2p:\n  peer:\n    reportAvailabilityIntervalMillis: 400000\n"));
  EXPECT_EQ(Log()
                .Find(commons::log::Level::kWarn,
                      "Failed to update tracker config for children. Failed to save dynamic "
                      "config for the lean tracker: ")
                .size(),
            1u);
  tracker_pb::PeerAvailableResponse second;
  ASSERT_TRUE(Heartbeat(child, before, &second).ok());
  EXPECT_FALSE(second.has_peer_config());
}

TEST_F(LeanTrackerTest, SixHundredUsageReportsAreAllAnsweredAndCloseLogsTheEvent) {
  const Child child = NewChild(7006);
  ASSERT_TRUE(Register(child).ok());
  auto usage = tracker_pb::UsageResource::NewStub(channel_);
  for (int i = 0; i < 600; ++i) {
    tracker_pb::ReportUsageRequest report;
    report.set_path(kMissing);
    report.set_downloaded_size(1000);
    report.set_additional_size(1000);
    report.set_peer_address(child.url);
    report.set_client_address("client");
    tracker_pb::ReportUsageResponse reply;
    grpc::Status s = usage->ReportUsage(Call(child).get(), report, &reply);
    ASSERT_TRUE(s.ok()) << i << ": " << s.error_message();
  }
  // The parent still serves its children.
  tracker_pb::PeerAvailableResponse beat;
  EXPECT_TRUE(Heartbeat(child, 0, &beat).ok());

  ASSERT_TRUE(lean_.closeChan.Send(ctx_, "1"));
  EXPECT_TRUE(WaitUntil([&] {
    return !Log().Find(commons::log::Level::kInfo, "Shutdown tracker... for event 1\n").empty();
  }));
}

}  // namespace
}  // namespace p2p::client::application
