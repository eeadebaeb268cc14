// The seed file, its pieces served over the peer's TLS gRPC server, and timed test downloads
// from it by a second peer-side stack.
#include "p2p/client/service/network_inspect/network_inspect_peer_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "commons/sysenv/sysconfig/sysconfig_test_util.h"
#include "p2p/client/application/grpc_server_testutil.h"
#include "p2p/client/service/network_inspect/network_inspect_handler.h"
#include "p2p/client/service/network_inspect/network_inspect_tracker_service.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"
#include "p2p/common/protocols/random_file_provider.grpc.pb.h"

namespace p2p::client::network_inspect {
namespace {

namespace fs = std::filesystem;
namespace rfp = com::tarvos::p2p::v1::common;
namespace stats = p2p::common::model::stats;
namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using commons::log::Level;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NetworkInspectPeerTest : public application::testutil::PeerServerTestBase {
 protected:
  static constexpr const char* kTester = "tester.local:8088";

  void SetUp() override {
    PeerServerTestBase::SetUp();
    roots_ = std::make_shared<client::testing::FixedRoots>(pki_->CaPem());
    seederConfig_ =
        NewConfigService(Builder().SelfGrpcAddress(SelfAddress()).TestFolderPath(seederDir_.path()));
    seeder_ = NewNetworkInspectPeerService(seederConfig_, bearer_, roots_);
    testerConfig_ = NewConfigService(
        Builder().SelfGrpcAddress(kTester).TestFolderPath(testerDir_.path()));
    tester_ = NewNetworkInspectPeerService(testerConfig_, bearer_, roots_);
  }

  void ServeSeeder() {
    auto server = Serve(NewNetworkInspectHandler(bearer_, seeder_));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    PeerServerTestBase::TearDown();
  }

  // One test download from the seeder; the record, or none.
  std::optional<stats::Recorder> TestDownload(int64_t size, bool persist) {
    commons::Channel<stats::Recorder> records(1);
    int done = 0;
    tester_->DoTestDownload(ctx_, [&] { ++done; }, SelfAddress(), size, persist, records);
    EXPECT_EQ(done, 1);
    records.Close();
    auto record = records.TryRecv();
    if (!record || !*record) return std::nullopt;
    return std::move(**record);
  }

  // Every message of one piece, or the call's error.
  commons::Result<std::vector<std::string>> Piece(int32_t number) {
    auto stub = rfp::RandomFileProvider::NewStub(TrustingChannel());
    grpc::ClientContext call;
    rfp::FilePieceRequest request;
    request.set_piece_number(number);
    auto reader = stub->DownloadPiece(&call, request);
    std::vector<std::string> messages;
    rfp::FilePieceResponse message;
    while (reader->Read(&message)) messages.push_back(message.data());
    grpc::Status status = reader->Finish();
    if (!status.ok()) {
      return commons::Unexpected(commons::Error(commons::kinds::kInternal, status.error_message()));
    }
    return messages;
  }

  commons::sysconfig::testutil::TempDir seederDir_;
  commons::sysconfig::testutil::TempDir testerDir_;
  std::shared_ptr<client::testing::FixedRoots> roots_;
  config::ServicePtr seederConfig_;
  config::ServicePtr testerConfig_;
  NetworkInspectPeerServicePtr seeder_;
  NetworkInspectPeerServicePtr tester_;
  application::PeerGrpcServerPtr server_;
};

TEST_F(NetworkInspectPeerTest, SeedFileIsPrivateToWriteAndRefusesBadSizes) {
  const std::string file = seederDir_.path() + "/file";
  for (int32_t bad : {0, -1, INT32_MIN}) {
    EXPECT_FALSE(seeder_->GenerateTestSeedFile(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(seeder_->GenerateTestSeedFile(5));
  EXPECT_EQ(fs::file_size(file), 5242880u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A new seeding replaces the file whole, and leaves no temporary file behind.
  ASSERT_TRUE(seeder_->GenerateTestSeedFile(1));
  EXPECT_EQ(fs::file_size(file), 1048576u);
  EXPECT_EQ(std::distance(fs::directory_iterator(seederDir_.path()), fs::directory_iterator()), 1);
}

TEST_F(NetworkInspectPeerTest, PiecesOfTheSeedFileAndPastItsEnd) {
  ServeSeeder();
  // Before any seeding every request fails, and is logged.
  auto none = Piece(0);
  EXPECT_FALSE(none);
  EXPECT_EQ(Log().Find(Level::kError, "Error handling download request. error: ").size(), 1u);

  ASSERT_TRUE(seeder_->GenerateTestSeedFile(5));
  const std::string content = ReadAll(seederDir_.path() + "/file");
  struct Case {
    int32_t piece;
    std::string want;
  } cases[] = {
      {0, content.substr(0, 2097152)},
      {2, content.substr(4194304)},  // the last piece: 1 MiB
      {3, ""},                       // past the end: an empty stream
      {1000, ""},
  };
  for (const Case& c : cases) {
    auto messages = Piece(c.piece);
    ASSERT_TRUE(messages) << c.piece << ": " << messages.error().message();
    std::string got;
    for (const auto& m : *messages) {
      EXPECT_FALSE(m.empty());
      got += m;
    }
    EXPECT_EQ(got.size(), c.want.size()) << c.piece;
    EXPECT_TRUE(got == c.want) << c.piece;
  }
  EXPECT_FALSE(Piece(-1));
}

TEST_F(NetworkInspectPeerTest, DownloadTimesEveryPiece) {
  ServeSeeder();
  ASSERT_TRUE(seeder_->GenerateTestSeedFile(5));
  auto record = TestDownload(5 * kMiB, false);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Err) << record->Err->message();
  EXPECT_EQ(record->PeerUrl, SelfAddress());
  ASSERT_EQ(record->PieceInfos.size(), 3u);
  for (const auto& piece : record->PieceInfos) {
    EXPECT_EQ(piece.Duration, piece.Finish - piece.Start);
  }
  ASSERT_TRUE(record->FileInfo);
  EXPECT_LE(record->FileInfo->Start, record->PieceInfos.front().Start);
  EXPECT_GE(record->FileInfo->Finish, record->PieceInfos.back().Finish);
}

TEST_F(NetworkInspectPeerTest, PeerWithoutSeedFileGivesAnErrorRecord) {
  ServeSeeder();
  auto record = TestDownload(5 * kMiB, false);
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->Err);
  EXPECT_NE(record->Err->message().find("no test file has been written"), std::string::npos)
      << record->Err->message();
  EXPECT_EQ(record->PeerUrl, SelfAddress());
  EXPECT_TRUE(record->PieceInfos.empty());
  EXPECT_FALSE(record->FileInfo);
  EXPECT_EQ(Log().Find(Level::kError, "Downloading random data from " + SelfAddress() + " failed")
                .size(),
            1u);
}

TEST_F(NetworkInspectPeerTest, PersistedTargetLivesOnlyDuringTheDownload) {
  // 4 MiB/s: the 5 MiB take over a second, long enough to see the target.
  ASSERT_TRUE(seederConfig_->UpdateBytes(ctx_, 1, "p2p:\n  peer:\n    uploadRateLimitKb: 4096\n"));
  ServeSeeder();
  ASSERT_TRUE(seeder_->GenerateTestSeedFile(5));

  std::atomic<bool> finished{false};
  std::atomic<bool> sawTarget{false};
  std::thread watcher([&] {
    while (!finished) {
      for (const auto& entry : fs::directory_iterator(testerDir_.path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("dest", 0) != 0) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && (st.st_mode & 0777) == 0600) sawTarget = true;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto record = TestDownload(5 * kMiB, true);
  finished = true;
  watcher.join();

  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Err);
  EXPECT_TRUE(sawTarget);
  EXPECT_EQ(std::distance(fs::directory_iterator(testerDir_.path()), fs::directory_iterator()), 0);
  EXPECT_EQ(Log().Find(Level::kInfo, "file name is dest").size(), 1u);
}

// A serving peer that takes the call and never answers.
class SilentProvider final : public rfp::RandomFileProvider::Service {
 public:
  grpc::Status DownloadPiece(grpc::ServerContext* call, const rfp::FilePieceRequest*,
                             grpc::ServerWriter<rfp::FilePieceResponse>*) override {
    while (!call->IsCancelled()) std::this_thread::sleep_for(5ms);
    return grpc::Status::CANCELLED;
  }
};

TEST_F(NetworkInspectPeerTest, SilentServingPeerEndsAtThePieceBound) {
  auto server = Serve(std::make_shared<SilentProvider>());
  ASSERT_TRUE(server) << server.error().message();
  server_ = std::move(*server);
  tester_ = NewNetworkInspectPeerService(
      NewConfigService(Builder().TestFolderPath(testerDir_.path()).MaximumCallTimeoutMillis(300)),
      bearer_, roots_);
  auto record = TestDownload(kMiB, false);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->Err);
  EXPECT_TRUE(record->PieceInfos.empty());
}

// Orders as the tracker client hands them over: the seeder's stack and a tester's stack, each with
// its own order runner; the tester reports to the FakeTracker. The clock stands still at `now_`
// and waits return at once, recording how long they were asked to wait.
class NetworkInspectOrderTest : public NetworkInspectPeerTest {
 protected:
  void SetUp() override {
    NetworkInspectPeerTest::SetUp();
    seederOrders_ = Runner(seederConfig_, seeder_);
    testerOrders_ = Runner(testerConfig_, tester_);
  }

  NetworkInspectTrackerServicePtr Runner(const config::ServicePtr& config,
                                         const NetworkInspectPeerServicePtr& inspect) {
    Clock clock{[this] { return now_.load(); },
                [this](const commons::Context&, commons::Duration d) {
                  std::lock_guard lock(mu_);
                  waits_.push_back(d);
                  return commons::Status();
                }};
    return NewInspectTrackerService(
        ctx_, bearer_, config, access_, inspect,
        tracker_pb::UsageResource::NewStub(TrustedTlsChannel()),
        std::make_shared<client::testing::FixedSystemToken>(), nullptr, nullptr, nullptr,
        std::move(clock));
  }

  std::string TestToken() const {
    const int64_t now = std::time(nullptr);
    auto token = pki_->TokenKey().Mint({{"aud", {"tvmove@*"}},
                                        {"sub", "tracker/network-test"},
                                        {"iat", now},
                                        {"exp", now + 3600},
                                        {"jti", "t"}});
    EXPECT_TRUE(token) << token.error().message();
    return token ? *token : "";
  }

  tracker_pb::PeerNetworkInspectDescriptor Order(const std::string& name, int32_t sizeMb) const {
    tracker_pb::PeerNetworkInspectDescriptor order;
    order.set_name(name);
    order.set_test_token(TestToken());
    order.set_file_size_in_mb(sizeMb);
    order.add_serving_peers(SelfAddress());
    order.set_time_to_start(now_ + 60'000'000'000);  // a minute ahead
    return order;
  }

  std::vector<tracker_pb::TestSummariesRequest> Reports() const {
    std::vector<tracker_pb::TestSummariesRequest> out;
    for (const auto& e : tracker_->Calls("ReportTestSummaries")) {
      out.push_back(dynamic_cast<const tracker_pb::TestSummariesRequest&>(*e.request));
    }
    return out;
  }

  std::atomic<int64_t> now_{1'700'000'000'000'000'000};
  std::mutex mu_;
  std::vector<commons::Duration> waits_;
  NetworkInspectTrackerServicePtr seederOrders_;
  NetworkInspectTrackerServicePtr testerOrders_;
};

TEST_F(NetworkInspectOrderTest, SeederSeedsAndTheTesterReportsAfterTheStartTime) {
  ServeSeeder();
  auto order = Order("net-1", 5);
  seederOrders_->Observe(ctx_, order);
  EXPECT_EQ(fs::file_size(seederDir_.path() + "/file"), 5242880u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(waits_.empty());  // the seeder does not wait

  testerOrders_->Observe(ctx_, order);
  EXPECT_EQ(waits_, (std::vector<commons::Duration>{std::chrono::seconds(60)}));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].test_name(), "net-1");
  EXPECT_EQ(reports[0].source_peer_url(), kTester);
  ASSERT_EQ(reports[0].summaries_size(), 1);
  const auto& summary = reports[0].summaries(0);
  EXPECT_EQ(summary.target_peer_url(), SelfAddress());
  EXPECT_EQ(summary.pieces_duration_size(), 3);
  EXPECT_TRUE(summary.has_file_duration());
  EXPECT_EQ(summary.err(), "");
}

TEST_F(NetworkInspectOrderTest, ServingPeerWithoutSeedFileIsReportedWithItsError) {
  ServeSeeder();
  testerOrders_->Observe(ctx_, Order("net-2", 5));
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].summaries_size(), 1);
  const auto& summary = reports[0].summaries(0);
  EXPECT_EQ(summary.target_peer_url(), SelfAddress());
  EXPECT_EQ(summary.err().rfind(std::string("Peer ") + kTester + " downloaded from peer " +
                                    SelfAddress() + ". error: ",
                                0),
            0u)
      << summary.err();
  EXPECT_EQ(summary.pieces_duration_size(), 0);
  EXPECT_EQ(summary.file_duration().seconds(), 0);
  EXPECT_EQ(summary.file_duration().nanos(), 1);
}

TEST_F(NetworkInspectOrderTest, RefusedOrdersEndWithoutReport) {
  ServeSeeder();
  struct Case {
    std::string name;
    std::function<void(tracker_pb::PeerNetworkInspectDescriptor&)> change;
    bool seeder;
    std::string line;
  } cases[] = {
      {"past", [&](auto& o) { o.set_time_to_start(now_ - 1); }, false,
       commons::Sprintf("Failed to schedule a test because of bad timing: test required time %d, "
                        "current time %d",
                        now_ - 1, now_.load())},
      {"token", [](auto& o) { o.set_test_token("not-a-token"); }, false,
       "Failed to verify the test token"},
      {"zero", [](auto& o) { o.set_file_size_in_mb(0); }, true,
       "Refusing the network test zero: file size 0 MiB is not positive"},
      {"negative", [](auto& o) { o.set_file_size_in_mb(-1); }, true,
       "Refusing the network test negative: file size -1 MiB is not positive"},
      {"negative tester", [](auto& o) { o.set_file_size_in_mb(-1); }, false,
       "Refusing the network test negative tester: file size -1 MiB is not positive"},
  };
  for (const Case& c : cases) {
    auto order = Order(c.name, 5);
    c.change(order);
    (c.seeder ? seederOrders_ : testerOrders_)->Observe(ctx_, order);
    EXPECT_EQ(Log().Find(Level::kError, c.line).size(), 1u) << c.name;
  }
  EXPECT_TRUE(Reports().empty());
  EXPECT_FALSE(fs::exists(seederDir_.path() + "/file"));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(NetworkInspectOrderTest, OrdersAtOnceSendTheirOwnReports) {
  ServeSeeder();
  ASSERT_TRUE(seeder_->GenerateTestSeedFile(3));
  std::thread first([&] { testerOrders_->Observe(ctx_, Order("a", 3)); });
  std::thread second([&] { testerOrders_->Observe(ctx_, Order("b", 3)); });
  first.join();
  second.join();
  std::set<std::string> names;
  for (const auto& report : Reports()) {
    names.insert(report.test_name());
    ASSERT_EQ(report.summaries_size(), 1);
    EXPECT_EQ(report.summaries(0).pieces_duration_size(), 2);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace p2p::client::network_inspect
