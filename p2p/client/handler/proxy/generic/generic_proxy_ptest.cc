// The download route on the peer's HTTP front against depotry-sim: download tokens and every
// pass-through go over the tracker's request relay (its real handler, hosted here on a loopback
// gRPC server over the tracker's Depotry client), downloads through the real engine from fake
// serving peers that check the tokens the sim signed. curl is the client.
#include "p2p/client/handler/proxy/generic/generic_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "access/client/facade/access_client.h"
#include "access/contracts/testing/loopback_server.h"
#include "commons/crypto/primitives.h"
#include "p2p/client/application/http_server.h"
#include "p2p/client/handler/proxy/reverse/reverse_proxy.h"
#include "p2p/client/peer/download/clients/downloading_clients_registrar.h"
#include "p2p/client/peer/download/engine/download_service_impl.h"
#include "p2p/client/peer/download/results_proxy.h"
#include "p2p/client/peer/download/send/service.h"
#include "p2p/client/peer/download/splicer.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/authentication/peer_auth_service.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/bundles/verify.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/depotry/depotry_client.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"
#include "p2p/tracker/handler/proxy_handler.h"
#include "platform/http/testing/client.h"
#include "standins/testing/depotry_sim.h"

namespace p2p::client::handler::proxy::generic {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
namespace authentication = p2p::common::authentication;
using nlohmann::json;
using platform::http::testing::CurlRun;
using standins::testing::JournalHeader;

constexpr const char* kBasic = "Basic cmVhZGVyOnNlY3JldA==";  // reader:secret
constexpr const char* kOverride = "X-Tarvos-Override-Base-Url";

std::string GenericContent(size_t n) {
  std::mt19937_64 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Accepts any token: GenerateTokenForFilePath never verifies one.
class NoVerifier final : public authentication::TokenVerifier {
 public:
  commons::Result<access_client::models::VerifyResult> VerifyToken(
      const commons::Context&, const std::string&,
      const access_client::models::ServiceId&) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
};

class GenericProxyProcessTest : public testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    if (HasFatalFailure()) return;
    watch_ = home_.Path() + "/watch";
    std::filesystem::create_directories(watch_);
    auto sim = standins::testing::DepotrySim::Start(
        {.user = "reader:secret", .token_key_file = pki_->TokenKey().key_file()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);

    // The tracker's side of the relay, with Depotry at the sim.
    p2p::common::config::CommonConfigValues values;
    values.DepotryUrlCore = sim_->base_url();
    relayConfig_ = std::make_shared<p2p::common::config::InMemoryCommonConfig>(values);
    relayService_ = p2p::tracker::handler::NewProxy(
        p2p::common::depotry::NewHttpClient(ctx_, bearer_, *relayConfig_));
    relayServer_ = access_contracts::LoopbackServer::Start(
        [&](grpc::ServerBuilder& b) { b.RegisterService(relayService_.get()); });
    ASSERT_NE(relayServer_, nullptr);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : Log().Lines()) std::cerr << line.text << "\n";
    }
    if (front_) application::CloseHttpServer(*front_, *bearer_.logger, ctx_);
    front_.reset();
    engine_.reset();
    trackerService_.reset();
    peers_.clear();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  // The front (TLS unless `http`), then the peer's services with selfHttpAddress naming it.
  // `send` in place of the download-and-send service over the engine, where only the call
  // matters.
  void Start(bool http = true, int64_t retries = 100,
             peer::download::send::ServicePtr send = nullptr) {
    auto reply = std::make_shared<tracker_pb::RegisterPeerResponse>();
    reply->mutable_peer_config()->set_revision(1);
    reply->mutable_peer_config()->set_bytes(commons::Sprintf(
        "p2p:\n  peer:\n    maximumNumberOfCallRetries: %d\n    maximumErrorDelayMillis: 80\n"
        "    maximumCallTimeoutMillis: 5000\n    reportAvailabilityIntervalMillis: 60000\n",
        retries));
    tracker_->SetReply("RegisterPeer", reply);
    config::ClientConfigBuilder builder = Builder();
    builder.WatchFolder(watch_)
        .Http(http)
        .DepotryUrl(sim_->base_url() + "/depotry")
        .MaximumNumberOfCallRetries(retries)
        .MaximumErrorDelayMillis(80)
        .MaximumCallTimeoutMillis(5000)
        .ReportAvailabilityIntervalMillis(60000);

    application::HttpFrontHandlers handlers;
    handlers.generic_proxy = [this](p2p::common::handler::InternalContext& c) {
      generic_->Serve(c);
    };
    front_ = application::InitAndListenHttpServer(
        ctx_, NewConfigService(builder), bearer_.logger,
        std::make_shared<handler::SystemHttpHandler>(bearer_.logger), std::move(handlers),
        {.host = "127.0.0.1",
         .port = 0,
         .certificate_pem = pki_->ServerCertificatePem(),
         .key_pem = pki_->ServerKeyPem(),
         .request_log = [](std::string_view) {},
         .fault_report = [](std::string_view report) { std::cerr << report << "\n"; }});
    auto [waitCtx, cancel] = commons::WithTimeout(ctx_, std::chrono::seconds(30));
    auto port = front_->WaitListening(waitCtx);
    cancel();
    ASSERT_TRUE(port.has_value());
    peerHost_ = "127.0.0.1:" + std::to_string(*port);
    scheme_ = http ? "http" : "https";

    config_ = NewConfigService(builder.SelfHttpAddress(peerHost_));
    store_ = storage::file::NewBitfieldStorageService(ctx_, config_, bearer_);
    auto root = tracker::NewTrackerConnector(
        tracker_pb::PeerTrackingResource::NewStub(TrustedTlsChannel()), tracker_->TlsAddress());
    trackerService_ = tracker::NewTrackerService(
        ctx_, config_, bearer_, store_, std::make_shared<testing::FixedRoots>(pki_->CaPem()),
        std::make_shared<testing::FixedSystemToken>(), root,
        std::shared_ptr<common::bundles::Service>(common::bundles::NewService()));
    auto splicer = peer::download::NewSplicerService(ctx_, config_, bearer_, store_,
                                                     trackerService_);
    engine_ = peer::download::engine::NewDownloadService(
        ctx_, config_, bearer_, splicer, store_, trackerService_,
        std::make_shared<testing::FixedRoots>(pki_->CaPem()), nullptr,
        peer::download::clients::NewDownloadingClientsRegistrar(config_, store_, bearer_),
        peer::download::NewDownloadResultsProxy(ctx_, config_, bearer_));

    auto forwarder = authentication::NewHttpForwarder(
        authentication::NewResourceClient(relayServer_->NewChannel()));
    auto auth = authentication::NewPeerAuthService(config_->GetConfig(), bearer_,
                                                   std::make_shared<NoVerifier>(), forwarder);
    if (!send) send = peer::download::send::NewService(engine_, bearer_);
    generic_ = NewGenericProxy(config_, std::move(send), auth,
                               bearer_.logger,
                               reverse::NewReverseProxy(bearer_.logger, forwarder, config_),
                               std::make_shared<testing::FixedSystemToken>());
  }

  // Fake peers that hold `content` under `path`, named by the tracker for it.
  void Seed(const std::string& path, const std::string& content, int peers = 2) {
    for (int i = 0; i < peers; ++i) {
      auto peer = testing::FakePeer::Start(pki_);
      ASSERT_NE(peer, nullptr);
      peer->Serve(path, content);
      peers_.push_back(std::move(peer));
    }
    tracker_->SetReply("PeersInfo", testing::SeedersReply(peers_, content));
  }

  std::string Url(std::string_view file) const {
    return scheme_ + "://" + peerHost_ + "/api/v1/peer/download/" + std::string(file);
  }

  CurlRun Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-k", "--max-time", "50"});
    auto run = platform::http::testing::RunCurl(args);
    EXPECT_TRUE(run) << run.error().message();
    return run.value_or(CurlRun{});
  }

  // A GET of the download route with the sim's Basic credentials.
  CurlRun Download(std::string_view file, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-H", std::string("Authorization: ") + kBasic, Url(file)});
    return Curl(std::move(extra));
  }

  json Journal() {
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    return journal ? *journal : json::array();
  }
  // The journal's entries other than token requests.
  std::vector<json> Relayed() {
    std::vector<json> out;
    for (const auto& entry : Journal()) {
      if (entry["route"] != "token_path") out.push_back(entry);
    }
    return out;
  }
  size_t TokenRequests() {
    size_t n = 0;
    for (const auto& entry : Journal()) n += entry["route"] == "token_path" ? 1 : 0;
    return n;
  }

  void Fault(json fault) {
    auto id = sim_->AddFault(nlohmann::ordered_json(fault));
    ASSERT_TRUE(id) << id.error().message();
  }

  std::string watch_;
  std::unique_ptr<standins::testing::DepotrySim> sim_;
  std::shared_ptr<p2p::common::config::InMemoryCommonConfig> relayConfig_;
  std::shared_ptr<grpc::Service> relayService_;
  std::unique_ptr<access_contracts::LoopbackServer> relayServer_;
  application::HttpServerPtr front_;
  std::string peerHost_, scheme_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  tracker::TrackerServicePtr trackerService_;
  std::vector<std::unique_ptr<testing::FakePeer>> peers_;
  peer::download::send::DownloadServicePtr engine_;
  GenericProxyPtr generic_;
};

TEST_F(GenericProxyProcessTest, AGetAsksATokenWithTheClientsCredentialsAndStreamsTheWholeFile) {
  Start();
  const std::string path = "generic-local/dir/report-1.txt";
  const std::string content = GenericContent(100 * 1024 * 1024 + 1);
  Seed(path, content);

  CurlRun run = Download("generic-local/dir/report%201.txt?dropped=1");
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.Header("Content-Length"), "104857601");
  EXPECT_EQ(run.Header("Content-Type"), "");
  EXPECT_EQ(run.body.size(), content.size());
  EXPECT_EQ(commons::crypto::primitives::Sha256Hex(run.body),
            commons::crypto::primitives::Sha256Hex(content));

  json journal = Journal();
  ASSERT_EQ(journal.size(), 1u) << journal.dump();
  const json& token = journal[0];
  EXPECT_EQ(token["method"], "POST");
  EXPECT_EQ(token["target"], "/depotry/api/security/token/path");
  EXPECT_EQ(token["body"], R"({"path":"generic-local/dir/report-1.txt","expiresIn":3600})");
  EXPECT_EQ(JournalHeader(token, "Content-Type"), "application/json");
  EXPECT_EQ(JournalHeader(token, "Authorization"), kBasic);
  EXPECT_EQ(JournalHeader(token, kOverride), std::nullopt);
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);
}

TEST_F(GenericProxyProcessTest, TokenRefusalsAreBareStatusesAndAnUnknownPathIsPassedThrough) {
  Start();
  struct Case {
    int tokenStatus;
    int want;
  };
  for (const Case c : {Case{401, 401}, Case{400, 400}, Case{403, 500}}) {
    SCOPED_TRACE(c.tokenStatus);
    ASSERT_TRUE(sim_->Reset());
    Fault({{"path", "/api/security/token/path"},
           {"status", c.tokenStatus},
           {"body", "refused by depotry"}});
    CurlRun run = Download("generic-local/a.bin");
    EXPECT_EQ(run.status, c.want);
    EXPECT_EQ(run.body, "");
    EXPECT_TRUE(Relayed().empty());
  }

  ASSERT_TRUE(sim_->Reset());
  Fault({{"path", "/api/security/token/path"}, {"status", 404}, {"body", "unknown"}});
  Fault({{"method", "GET"},
         {"path", "/generic-local/dir/report-1.txt"},
         {"status", 200},
         {"body", "from depotry"}});
  CurlRun run = Download("generic-local/dir/report%201.txt?q=1",
                         {"-H", std::string(kOverride) + ": http://evil.example"});
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "from depotry");
  EXPECT_EQ(run.Header("Content-Length"), "12");
  auto relayed = Relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]["method"], "GET");
  EXPECT_EQ(relayed[0]["target"], "/depotry/generic-local/dir/report-1.txt");
  EXPECT_EQ(JournalHeader(relayed[0], kOverride), "http://" + peerHost_);
  EXPECT_EQ(JournalHeader(relayed[0], "Authorization"), kBasic);
  EXPECT_TRUE(tracker_->Calls("PeersInfo").empty());
}

TEST_F(GenericProxyProcessTest, ADownloadFailureIsA500OrACutReply) {
  Start(/*http=*/true, /*retries=*/1);
  const std::string path = "generic-local/broken.bin";
  const std::string content = GenericContent(8 * common::pieces::kPieceSize);
  Seed(path, content, 1);
  // The last piece is asked for only once the workers have brought earlier ones, which go out.
  peers_[0]->CorruptPiece(7);
  CurlRun cut = Download(path);
  EXPECT_EQ(cut.exit_code, 18) << cut.errors;
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_LT(cut.body.size(), content.size());
  EXPECT_GE(cut.body.size(), common::pieces::kPieceSize);
  EXPECT_TRUE(content.compare(0, cut.body.size(), cut.body) == 0);

  // Nothing from the peers at all: a bare 500.
  tracker_->SetStatus("PeersInfo", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  CurlRun none = Download("generic-local/n.bin");
  EXPECT_EQ(none.exit_code, 0) << none.errors;
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "");
}

// An empty file: the service succeeds having handed no piece (the first call), or one piece of
// no bytes (later calls).
class EmptyFileSend final : public peer::download::send::Service {
 public:
  commons::Status DownloadFromPeersAndSendToClient(const commons::Context&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   peer::download::send::SendContentFunc sink,
                                                   bool) override {
    if (calls_++ == 0) return {};
    return sink(peer::download::clients::PieceData::FromString(""), 0);
  }

 private:
  std::atomic<int> calls_{0};
};

TEST_F(GenericProxyProcessTest, AnEmptyFileIsA200WithContentLengthZero) {
  Start(/*http=*/true, /*retries=*/100, std::make_shared<EmptyFileSend>());
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    CurlRun empty = Download("generic-local/empty.bin");
    EXPECT_EQ(empty.exit_code, 0) << empty.errors;
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("Content-Length"), "0");
    EXPECT_EQ(empty.Header("Transfer-Encoding"), "");
    EXPECT_EQ(empty.body, "");
  }
}

TEST_F(GenericProxyProcessTest, OtherMethodsArePassedThroughWithoutAToken) {
  Start();
  Fault({{"method", "HEAD"},
         {"path", "/generic-local/x.bin"},
         {"status", 200},
         {"body", "0123456789"}});
  CurlRun put = Curl({"-X", "PUT", "--data-binary", "uploaded bytes", "-H",
                      "Content-Type: application/octet-stream", Url("generic-local/x.bin?q=1")});
  CurlRun head = Curl({"-I", Url("generic-local/x.bin")});
  Curl({"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "sent in chunks",
        Url("generic-local/y.bin")});
  EXPECT_EQ(TokenRequests(), 0u);
  auto relayed = Relayed();
  ASSERT_EQ(relayed.size(), 3u);
  // The client's framing stays on its own hop.
  EXPECT_EQ(relayed[2]["body"], "sent in chunks");
  EXPECT_EQ(JournalHeader(relayed[2], "Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(JournalHeader(relayed[2], "Content-Length"), "14");
  EXPECT_EQ(relayed[0]["method"], "PUT");
  EXPECT_EQ(relayed[0]["target"], "/depotry/generic-local/x.bin");
  EXPECT_EQ(relayed[0]["body"], "uploaded bytes");
  EXPECT_EQ(JournalHeader(relayed[0], "Content-Length"), "14");  // framed anew by the relay
  EXPECT_EQ(relayed[1]["method"], "HEAD");
  EXPECT_EQ(put.status, 401);  // the sim wants its token for an upload: its answer is relayed
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");
}

TEST_F(GenericProxyProcessTest, DepotrysAnswersReachTheClientPointedAtThePeer) {
  Start();
  const std::string depotryHost = "127.0.0.1:" + std::to_string(sim_->port());
  auto redirect = [&](const std::string& file, const std::string& location) {
    Fault({{"method", "PUT"},
           {"path", "/generic-local/" + file},
           {"status", 302},
           {"body", "moved"},
           {"headers",
            {{{"name", "Location"}, {"value", location}},
             {{"name", "Set-Cookie"}, {"value", "a=1"}},
             {{"name", "Set-Cookie"}, {"value", "b=2"}}}}});
    return Curl({"-X", "PUT", Url("generic-local/" + file)});
  };
  CurlRun relative = redirect("r1", "/x/y");
  EXPECT_EQ(relative.status, 302);
  EXPECT_EQ(relative.Header("Location"), "//" + peerHost_ + "/x/y");
  EXPECT_EQ(relative.body, "moved");
  EXPECT_EQ(relative.heads.find("b=2"), std::string::npos) << relative.heads;
  EXPECT_EQ(relative.Header("Set-Cookie"), "a=1");
  EXPECT_EQ(redirect("r2", "https://" + depotryHost + "/depotry/x?y=1").Header("Location"),
            "http://" + peerHost_ + "/depotry/x?y=1");
  EXPECT_EQ(redirect("r3", "https://storage.example/b?sig=1").Header("Location"),
            "https://storage.example/b?sig=1");

  // A 304 keeps the length of what it validates, a 204 carries none.
  Fault({{"method", "PUT"},
         {"path", "/generic-local/same"},
         {"status", 304},
         {"headers", {{{"name", "Content-Length"}, {"value", "1234"}},
                      {{"name", "ETag"}, {"value", "\"e1\""}}}}});
  CurlRun same = Curl({"-X", "PUT", Url("generic-local/same")});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.Header("Content-Length"), "1234");
  EXPECT_EQ(same.Header("ETag"), "\"e1\"");
  Fault({{"method", "PUT"}, {"path", "/generic-local/none"}, {"status", 204}});
  CurlRun none = Curl({"-X", "PUT", Url("generic-local/none")});
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.heads.find("Content-Length"), std::string::npos) << none.heads;

  std::string large;
  for (int i = 0; large.size() < 300 * 1024; ++i) large += "line " + std::to_string(i) + "\n";
  Fault({{"method", "PUT"},
         {"path", "/generic-local/chunked"},
         {"status", 200},
         {"body", large},
         {"chunked", true}});
  CurlRun chunked = Curl({"-X", "PUT", Url("generic-local/chunked")});
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.Header("Transfer-Encoding"), "");
  EXPECT_EQ(chunked.Header("Content-Length"), std::to_string(large.size()));
  EXPECT_TRUE(chunked.body == large);
}

TEST_F(GenericProxyProcessTest, ATokenPathThePeersCannotServeIsPassedThrough) {
  Start();
  Seed("generic-local/a-b.bin", "peers hold this");
  Fault({{"path", "/api/security/token/path"},
         {"status", 200},
         {"body", R"({"token":"t","path":"generic-local/a+b.bin"})"}});
  Fault({{"method", "GET"}, {"path", "/generic-local/a-b.bin"}, {"status", 200}, {"body", "dep"}});
  CurlRun run = Download("generic-local/a+b.bin");
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, "dep");
  auto relayed = Relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0]["method"], "GET");
  EXPECT_TRUE(tracker_->Calls("PeersInfo").empty());
}

TEST_F(GenericProxyProcessTest, OverTlsTheOverrideBaseAndRedirectsNameHttps) {
  Start(/*http=*/false);
  const std::string depotryHost = "127.0.0.1:" + std::to_string(sim_->port());
  Fault({{"method", "PUT"},
         {"path", "/generic-local/r"},
         {"status", 307},
         {"headers", {{{"name", "Location"}, {"value", "http://" + depotryHost + "/x"}}}}});
  CurlRun run = Curl({"-X", "PUT", Url("generic-local/r")});
  EXPECT_EQ(run.status, 307);
  EXPECT_EQ(run.Header("Location"), "https://" + peerHost_ + "/x");
  auto relayed = Relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(JournalHeader(relayed[0], kOverride), "https://" + peerHost_);
}

}  // namespace
}  // namespace p2p::client::handler::proxy::generic
