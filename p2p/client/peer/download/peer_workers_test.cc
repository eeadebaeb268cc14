#include "p2p/client/peer/download/peer_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/client/facade/access_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/global/config/builder.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/global/error_type/error_type.h"
#include "p2p/client/testing/content.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/client/testing/tracker_test_base.h"

namespace p2p::client::peer::download {
namespace {

using common::pieces::kPieceSize;
using commons::log::Level;
using testing::FakePeer;
using testing::TestPki;
using namespace std::chrono_literals;

const char kFile[] = "repo/workers.bin";

std::string WorkersContent(size_t n) { return testing::SeededContent(n, 7); }

std::string PieceOf(const std::string& content, int64_t n) {
  return content.substr(static_cast<size_t>(n * kPieceSize), static_cast<size_t>(kPieceSize));
}

// Counts every charge; optionally holds each one.
class RecordingLimiter final : public common::throttle::RateLimiter {
 public:
  explicit RecordingLimiter(std::chrono::milliseconds hold = 0ms) : hold_(hold) {}
  commons::Status Use(const commons::Context&, int64_t permits) override {
    if (hold_ > 0ms) std::this_thread::sleep_for(hold_);
    std::lock_guard lock(mu_);
    ++calls_;
    permits_ += permits;
    return {};
  }
  int64_t Permits() const {
    std::lock_guard lock(mu_);
    return permits_;
  }

 private:
  const std::chrono::milliseconds hold_;
  mutable std::mutex mu_;
  int64_t calls_ = 0, permits_ = 0;
};

// One batch: its contexts, its state and the relay input queue the tasks send into.
struct TestBatch {
  TestBatch(const commons::Context& tokens, int64_t totalPieces, std::vector<int64_t> missing) {
    auto [d, cancelD] = commons::WithCancel(tokens);
    auto [b, cancelB] = commons::WithCancel(d);
    downloadCtx = d;
    cancelDownload = cancelD;
    batchCtx = b;
    cancelBatch = cancelB;
    state = std::make_shared<DownloadRequestState>();
    state->filename = kFile;
    state->totalPieces = totalPieces;
    for (int64_t p : missing) state->missingPieces.Add(p);
    state->needed = static_cast<int64_t>(missing.size());
  }
  PeerBatch Batch() {
    return {downloadCtx, batchCtx,
            [this] {
              ++cancels;
              cancelBatch();
            },
            state, counts, buffers};
  }

  commons::Context downloadCtx = commons::Context::Background();
  commons::Context batchCtx = commons::Context::Background();
  commons::CancelFunc cancelDownload, cancelBatch;
  std::atomic<int> cancels{0};
  DownloadRequestStatePtr state;
  std::shared_ptr<PeersToDownload> counts = std::make_shared<PeersToDownload>();
  std::shared_ptr<common::pieces::PieceBufferPool> buffers;
  EventQueue in{200};
  PeerTasks tasks;
};

class PeerWorkersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = TestPki::Create();
    ASSERT_TRUE(pki) << pki.error().message();
    pki_ = *pki;
  }
  static void TearDownTestSuite() { pki_.reset(); }
  void TearDown() override {
    workers_.reset();
    peers_.clear();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  void Start(config::ClientConfigBuilder b = {},
             std::shared_ptr<common::throttle::RateLimiter> limiter = nullptr) {
    roots_ = std::make_unique<testing::FixedRoots>(pki_->CaPem());
    limiter_ = limiter ? limiter : std::make_shared<RecordingLimiter>();
    workers_ = NewPeerWorkers(config::NewService(bearer_, b.Build()), *roots_, limiter_, bearer_);
  }

  FakePeer& AddPeer(const std::string& content) {
    auto peer = FakePeer::Start(pki_);
    EXPECT_NE(peer, nullptr);
    peer->Serve(kFile, content);
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  static PeerInfo Info(const FakePeer& peer, PeerInfo::Type type = PeerInfo::DOWNLOADER) {
    PeerInfo info;
    info.set_client_url(peer.Address());
    info.set_peer_id(peer.Address());
    info.set_peer_type(type);
    return info;
  }

  // The download's context as the engine gets it from its first requester.
  commons::Context Tokens() const {
    using access_client::traceid_appender::AppendToOutgoingContext;
    auto ctx = AppendToOutgoingContext(commons::Context::Background(), "user-auth",
                                       peers_.front()->DownloadToken(kFile));
    return AppendToOutgoingContext(ctx, "system-auth", "system-token");
  }

  // Triggers every peer with its list and reads the input queue until each has sent its final
  // event.
  std::vector<DownloadEvent> Run(
      TestBatch& batch, const std::vector<std::pair<PeerInfo, std::vector<int64_t>>>& plan) {
    auto trigger = workers_->NewTrigger(batch.Batch(), batch.tasks);
    for (const auto& [peer, pieces] : plan) trigger(peer, pieces, batch.in);
    return ReadFinals(batch, plan.size());
  }

  std::vector<DownloadEvent> ReadFinals(TestBatch& batch, size_t finals) {
    std::vector<DownloadEvent> events;
    auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 30s);
    size_t seen = 0;
    while (seen < finals) {
      auto got = batch.in.Recv(ctx);
      if (!got) {
        ADD_FAILURE() << "no final event: " << got.error().message();
        break;
      }
      seen += IsPeerFinalEvent(*got);
      events.push_back(std::move(*got));
    }
    cancel();
    batch.tasks.Wait();
    return events;
  }

  static std::map<int64_t, std::string> Pieces(const std::vector<DownloadEvent>& events) {
    std::map<int64_t, std::string> out;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<PieceEvent>(&e)) {
        EXPECT_TRUE(out.emplace(p->PieceNumber, std::string(p->Content.view())).second)
            << "piece " << p->PieceNumber << " twice";
      }
    }
    return out;
  }

  template <class T>
  static std::vector<T> All(const std::vector<DownloadEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  static std::vector<const ErrorEvent*> Errors(const std::vector<DownloadEvent>& events) {
    std::vector<const ErrorEvent*> out;
    for (const auto& e : events) {
      if (const auto* t = std::get_if<ErrorEvent>(&e)) out.push_back(t);
    }
    return out;
  }

  static inline std::shared_ptr<TestPki> pki_;
  config::testutil::RecordingBearer bearer_;
  std::unique_ptr<testing::FixedRoots> roots_;
  std::shared_ptr<common::throttle::RateLimiter> limiter_;
  std::vector<std::unique_ptr<FakePeer>> peers_;
  PeerWorkersPtr workers_;
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(PeerWorkersTest, TwoPeersOfAPlanDeliverEveryPieceOnceWithinTheirWorkerBounds) {
  Start();
  const std::string content = WorkersContent(20 * kPieceSize + 12345);
  FakePeer& downloader = AddPeer(content);
  FakePeer& tracker = AddPeer(content);
  for (FakePeer* p : {&downloader, &tracker}) p->SetSubpieceSize(32 * 1024);

  // The plan as planning makes it, over two peers that hold every piece.
  std::vector<PeerInfo> peers = {Info(downloader), Info(tracker, PeerInfo::TRACKER)};
  for (auto& p : peers) p.set_bitfield(std::string("\xff\xff\x1f", 3));
  BitfieldMap map;
  for (int64_t i = 0; i < 21; ++i) {
    BitfieldElement e;
    e.pieceNumber = i;
    e.peers = {0, 1};
    e.peerType = PeerInfo::DOWNLOADER;
    map.bitfields.push_back(e);
  }
  TestBatch batch(Tokens(), 21, {});
  auto lists = FindPiecesNumbersToDownload(map, {0, 1}, batch.state->missingPieces);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(batch.state->missingPieces.Size(), 21u);

  auto events = Run(batch, {{peers[0], lists[0]}, {peers[1], lists[1]}});

  auto pieces = Pieces(events);
  ASSERT_EQ(pieces.size(), 21u);
  for (const auto& [n, bytes] : pieces) EXPECT_EQ(bytes, PieceOf(content, n)) << "piece " << n;
  for (int n = 0; n < 21; ++n) {
    EXPECT_EQ(downloader.PieceCalls(n) + tracker.PieceCalls(n), 1) << "piece " << n;
  }
  EXPECT_LE(downloader.MaxInFlight(), 5);
  EXPECT_LE(tracker.MaxInFlight(), 2);
  // A tracker node fetches only what it was planned.
  for (const auto& [n, calls] : tracker.PieceCallCounts()) {
    EXPECT_NE(std::find(lists[1].begin(), lists[1].end(), n), lists[1].end()) << n;
  }
  EXPECT_EQ(batch.counts->Counts(),
            (std::map<std::string, int64_t>{{downloader.Address(), lists[0].size()},
                                            {tracker.Address(), lists[1].size()}}));

  // Both end with FinishEvent{false, true}; the first of them comes after every other event of
  // one peer, the second after everything.
  std::vector<size_t> finals;
  for (size_t i = 0; i < events.size(); ++i) {
    if (const auto* f = std::get_if<FinishEvent>(&events[i])) {
      EXPECT_FALSE(f->RecalculateDownloads);
      EXPECT_TRUE(f->HasFullFile);
      finals.push_back(i);
    }
  }
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1], events.size() - 1);
  auto lastOf = [&](const std::string& id) {
    size_t last = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (const auto* p = std::get_if<PieceEvent>(&events[i]); p && p->OriginPeerId == id) last = i;
      if (const auto* m = std::get_if<MetaPropertiesEvent>(&events[i]);
          m && m->OriginPeerId == id) {
        last = i;
      }
    }
    return last;
  };
  EXPECT_TRUE(lastOf(downloader.Address()) < finals[0] || lastOf(tracker.Address()) < finals[0]);
  auto props = All<MetaPropertiesEvent>(events);
  ASSERT_GE(props.size(), 2u);
  for (const auto& m : props) {
    EXPECT_TRUE(m.HasFullFile);
    EXPECT_EQ(m.Size, 0);
    EXPECT_EQ(m.Checksum.size(), 32u);
  }
  EXPECT_EQ(batch.cancels, 0);
}

TEST_F(PeerWorkersTest, OnlyADownloaderTakesUnclaimedPiecesPlannedForAnother) {
  const std::string content = WorkersContent(6 * kPieceSize);
  for (auto type : {PeerInfo::DOWNLOADER, PeerInfo::TRACKER}) {
    SCOPED_TRACE(PeerInfo::Type_Name(type));
    Start();
    FakePeer& peer = AddPeer(content);
    TestBatch batch(Tokens(), 6, Range(0, 6));
    // Pieces 3 to 5 are planned for a peer that is never started.
    auto events = Run(batch, {{Info(peer, type), {0, 1, 2}}});
    auto pieces = Pieces(events);
    EXPECT_EQ(pieces.size(), type == PeerInfo::TRACKER ? 3u : 6u);
    for (const auto& [n, bytes] : pieces) EXPECT_EQ(bytes, PieceOf(content, n));
    TearDown();
  }
}

TEST_F(PeerWorkersTest, AnEmptyListOnlyFinishes) {
  Start();
  FakePeer& peer = AddPeer(WorkersContent(100));
  TestBatch batch(Tokens(), 1, {0});
  auto events = Run(batch, {{Info(peer), {}}});
  ASSERT_EQ(events.size(), 1u);
  const auto* finish = std::get_if<FinishEvent>(&events[0]);
  ASSERT_NE(finish, nullptr);
  EXPECT_FALSE(finish->RecalculateDownloads);
  EXPECT_FALSE(finish->HasFullFile);
  EXPECT_EQ(peer.MetaCalls(), 0);
  EXPECT_TRUE(peer.PieceCallCounts().empty());
  EXPECT_TRUE(batch.counts->Counts().empty());
}

TEST(VerifyReceivedDataTest, SizeAndChecksum) {
  const std::string full = WorkersContent(kPieceSize);
  const std::string last = WorkersContent(100);
  auto metaOf = [](const std::string& bytes, int pos, std::optional<int32_t> size) {
    Meta m;
    m.set_pos(pos);
    auto crc = common::pieces::Crc32Bytes(common::pieces::CalcCrc32(bytes));
    m.set_checksum(std::string(crc.begin(), crc.end()));
    if (size) m.mutable_size()->set_value(*size);
    return m;
  };
  Meta wrongCrc = metaOf(full, 4, std::nullopt);
  wrongCrc.set_checksum(std::string("\xaa\xbb\xcc\xdd", 4));
  Meta shortCrc = metaOf(last, 1, 100);
  shortCrc.set_checksum(shortCrc.checksum().substr(0, 3));
  const std::string partOfFull = full.substr(0, 100);
  struct Case {
    const char* name;
    const std::string& bytes;
    Meta meta;
    std::string error;  // empty: passes
  } cases[] = {
      {"full piece without Size", full, metaOf(full, 0, std::nullopt), ""},
      {"last piece with its Size", last, metaOf(last, 1, 100), ""},
      {"short piece without Size", last, metaOf(last, 1, std::nullopt),
       "expected size (2097152) is different than actual (100)"},
      {"full piece announced short", full, metaOf(partOfFull, 0, 100),
       "expected size (100) is different than actual (2097152)"},
      {"wrong checksum", full, wrongCrc, "expected piece checksum (aabbccdd) is different"},
      {"checksum of 3 bytes", last, shortCrc, "expected piece checksum ("},
  };
  for (const Case& c : cases) {
    auto st =
        VerifyReceivedData(kFile, c.meta, std::span<const char>(c.bytes.data(), c.bytes.size()));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u)
          << c.name << ": " << st.error().message();
    }
  }
  // Both checksums in lower-case hex, the piece and the file named.
  auto crc = common::pieces::Crc32Bytes(common::pieces::CalcCrc32(full));
  auto st = VerifyReceivedData(kFile, wrongCrc, std::span<const char>(full.data(), full.size()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "expected piece checksum (aabbccdd) is different for piece 4 on filename " +
                std::string(kFile) + " than actual (" +
                commons::crypto::primitives::HexEncode(
                    std::string_view(reinterpret_cast<const char*>(crc.data()), 4)) +
                ")");
}

TEST_F(PeerWorkersTest, APieceThatFailsItsCheckIsTheCriticalErrorOfItsPeer) {
  const std::string content = WorkersContent(2 * kPieceSize + 100);
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> fault;
    std::string text;
  } cases[] = {
      {"announced checksum",
       [](FakePeer& p) {
         p.SetPieceChecksum(1, {0x01, 0x02, 0x03, 0x04});
       },
       "expected piece checksum (01020304) is different for piece 1 on filename repo/workers.bin "
       "than actual ("},
      {"corrupted bytes", [](FakePeer& p) { p.CorruptPiece(1); }, "expected piece checksum ("},
      {"short piece", [](FakePeer& p) { p.ShortenPiece(1, 1000); },
       "expected size (2097152) is different than actual (1000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(config::ClientConfigBuilder().NumberOfDownloadFromPeerWorkers(1));
    FakePeer& peer = AddPeer(content);
    c.fault(peer);
    TestBatch batch(Tokens(), 3, Range(0, 3));
    auto events = Run(batch, {{Info(peer), {0, 1, 2}}});
    EXPECT_EQ(Pieces(events).size(), 1u);  // piece 0; the worker ends at piece 1
    auto errors = Errors(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(error_type::IsKind(errors[0]->Err, error_type::kCriticalPeerError));
    EXPECT_EQ(error_type::PeerIdOf(errors[0]->Err), peer.Address());
    EXPECT_EQ(errors[0]->PeerId, peer.Address());
    EXPECT_FALSE(errors[0]->AllowFollowingEvents);
    EXPECT_EQ(errors[0]->Err.message().rfind(c.text, 0), 0u) << errors[0]->Err.message();
    EXPECT_EQ(batch.cancels, 1);
    TearDown();
  }
}

TEST_F(PeerWorkersTest, ABusyPeerCancelsTheBatchWithoutBlame) {
  Start();
  FakePeer& peer = AddPeer(WorkersContent(3 * kPieceSize));
  peer.SetBusy(1);
  TestBatch batch(Tokens(), 3, Range(0, 3));
  auto events = Run(batch, {{Info(peer), {0, 1, 2}}});
  EXPECT_TRUE(Errors(events).empty());
  auto canceled = All<CanceledEvent>(events);
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].Reason, peer.Address() + " peer is busy");
  EXPECT_TRUE(batch.batchCtx.Done());
  EXPECT_FALSE(batch.downloadCtx.Done());
  EXPECT_EQ(bearer_.logger->Find(Level::kInfo, "peer is busy (tried to download piece").size(), 1u);
}

TEST_F(PeerWorkersTest, MetadataFailuresBlameThePeerOnlyForUnknownAndUnavailable) {
  const std::string content = WorkersContent(2 * kPieceSize);
  struct Case {
    grpc::StatusCode code;
    bool critical;
  } cases[] = {{grpc::StatusCode::UNAVAILABLE, true},
               {grpc::StatusCode::UNKNOWN, true},
               {grpc::StatusCode::INVALID_ARGUMENT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Start();
    FakePeer& peer = AddPeer(content);
    peer.SetMetaStatus(grpc::Status(c.code, "refused"));
    TestBatch batch(Tokens(), 2, Range(0, 2));
    auto events = Run(batch, {{Info(peer), {0, 1}}});
    ASSERT_EQ(events.size(), 1u);
    auto errors = Errors(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(error_type::IsKind(errors[0]->Err, error_type::kCriticalPeerError), c.critical);
    EXPECT_EQ(errors[0]->Err.message(), "refused");
    EXPECT_TRUE(peer.PieceCallCounts().empty());
    TearDown();
  }
}

TEST_F(PeerWorkersTest, BatchesShareAPeersConnectionAndAPeerThatWentAwayIsStillBlamed) {
  Start();
  const std::string content = WorkersContent(4 * kPieceSize);
  FakePeer& peer = AddPeer(content);
  const PeerInfo info = Info(peer);
  const commons::Context tokens = Tokens();
  for (int64_t round = 0; round < 2; ++round) {
    TestBatch batch(tokens, 4, {2 * round, 2 * round + 1});
    EXPECT_EQ(Pieces(Run(batch, {{info, {2 * round, 2 * round + 1}}})).size(), 2u);
  }
  EXPECT_EQ(peer.Connections(), 1u);

  // Gone between two batches: the warm connection does not hide it.
  const int port = peer.Port();
  peers_.clear();
  {
    TestBatch batch(tokens, 4, {0});
    auto events = Run(batch, {{info, {0}}});
    auto errors = Errors(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(error_type::IsKind(errors[0]->Err, error_type::kCriticalPeerError))
        << errors[0]->Err.message();
    EXPECT_TRUE(Pieces(events).empty());
  }

  // Back on its address: served again.
  auto leaf = pki_->IssueLeaf("127.0.0.1");
  ASSERT_TRUE(leaf);
  auto back = FakePeer::Start(pki_->TokenKey().certificate_der(), *leaf, port);
  ASSERT_NE(back, nullptr);
  back->Serve(kFile, content);
  TestBatch batch(tokens, 4, {0});
  EXPECT_EQ(Pieces(Run(batch, {{info, {0}}})).size(), 1u);
}

TEST_F(PeerWorkersTest, APlannedPieceMissingFromTheMetadataIsCritical) {
  Start(config::ClientConfigBuilder().NumberOfDownloadFromPeerWorkers(1));
  FakePeer& peer = AddPeer(WorkersContent(3 * kPieceSize));
  peer.ListOnly({0, 2});
  TestBatch batch(Tokens(), 3, Range(0, 3));
  auto events = Run(batch, {{Info(peer), {1, 0, 2}}});
  auto errors = Errors(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(error_type::IsKind(errors[0]->Err, error_type::kCriticalPeerError));
  EXPECT_EQ(errors[0]->Err.message(),
            "worker " + peer.Address() + "-#0 piece 1 could not be found in the file metainfo");
  // A partial holder: its metadata event says so.
  auto props = All<MetaPropertiesEvent>(events);
  ASSERT_EQ(props.size(), 1u);
  EXPECT_FALSE(props[0].HasFullFile);
}

TEST_F(PeerWorkersTest, AfterTheBatchIsCancelledWorkersStopAtTheirSecondPiece) {
  Start(config::ClientConfigBuilder().NumberOfDownloadFromPeerWorkers(2));
  FakePeer& peer = AddPeer(WorkersContent(6 * kPieceSize));
  TestBatch batch(Tokens(), 6, Range(0, 6));
  batch.cancelBatch();
  auto events = Run(batch, {{Info(peer), Range(0, 6)}});
  // Each worker still fetches its first piece.
  EXPECT_EQ(Pieces(events).size(), 2u);
  auto canceled = All<CanceledEvent>(events);
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0].Reason, "download context is done");
  EXPECT_TRUE(Errors(events).empty());
}

TEST_F(PeerWorkersTest, AnEndedDownloadContextEndsThePieceInFlight) {
  Start(config::ClientConfigBuilder().NumberOfDownloadFromPeerWorkers(1));
  FakePeer& peer = AddPeer(WorkersContent(2 * kPieceSize));
  peer.HangPiece(0);
  TestBatch batch(Tokens(), 2, Range(0, 2));
  auto trigger = workers_->NewTrigger(batch.Batch(), batch.tasks);
  trigger(Info(peer), {0, 1}, batch.in);
  ASSERT_TRUE(peer.WaitForInFlight(1, 10s));
  batch.cancelDownload();
  auto events = ReadFinals(batch, 1);
  auto errors = Errors(events);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->Err.message(), "context was canceled");
  EXPECT_TRUE(errors[0]->AllowFollowingEvents);
  EXPECT_EQ(errors[0]->PeerId, peer.Address());
  EXPECT_FALSE(error_type::IsKind(errors[0]->Err, error_type::kCriticalPeerError));
}

TEST_F(PeerWorkersTest, EveryChunkOfConcurrentDownloadsIsChargedToTheOneLimiter) {
  auto limiter = std::make_shared<RecordingLimiter>();
  // The first charge of a piece is downloadRateLimitKb / 1024 = 2 permits; then 64 (a 64 KiB
  // sub-piece) before each further receive, the one that meets the end included.
  Start(config::ClientConfigBuilder().DownloadRateLimit(2048), limiter);
  const std::string content = WorkersContent(4 * kPieceSize);
  FakePeer& a = AddPeer(content);
  FakePeer& b = AddPeer(content);
  for (FakePeer* p : {&a, &b}) p->SetSubpieceSize(64 * 1024);
  TestBatch first(Tokens(), 4, Range(0, 4));
  TestBatch second(Tokens(), 4, Range(0, 4));
  auto t1 = workers_->NewTrigger(first.Batch(), first.tasks);
  auto t2 = workers_->NewTrigger(second.Batch(), second.tasks);
  t1(Info(a), Range(0, 4), first.in);
  t2(Info(b), Range(0, 4), second.in);
  EXPECT_EQ(Pieces(ReadFinals(first, 1)).size(), 4u);
  EXPECT_EQ(Pieces(ReadFinals(second, 1)).size(), 4u);
  EXPECT_EQ(limiter->Permits(), 8 * (2 + 32 * 64));
}

TEST_F(PeerWorkersTest, ASilentPeerEndsItsTaskWithACriticalErrorAfterTheCallTimeout) {
  const std::string content = WorkersContent(2 * kPieceSize);
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> fault;
    bool piece;  // a piece failed (the batch is cancelled), else the metadata call
  } cases[] = {
      {"piece never answered", [](FakePeer& p) { p.HangPiece(0); }, true},
      {"piece stopped midway", [](FakePeer& p) { p.StallPieceAfter(0, 300000); }, true},
      {"metadata never answered", [](FakePeer& p) { p.HangMeta(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(
        config::ClientConfigBuilder().MaximumCallTimeoutMillis(300).NumberOfDownloadFromPeerWorkers(
            1));
    FakePeer& peer = AddPeer(content);
    peer.SetSubpieceSize(64 * 1024);
    c.fault(peer);
    TestBatch batch(Tokens(), 2, Range(0, 2));
    auto events = Run(batch, {{Info(peer), {0, 1}}});
    EXPECT_TRUE(Pieces(events).empty());
    auto errors = Errors(events);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(error_type::IsKind(errors[0]->Err, error_type::kCriticalPeerError))
        << errors[0]->Err.message();
    EXPECT_EQ(errors[0]->PeerId, peer.Address());
    EXPECT_EQ(batch.cancels, c.piece ? 1 : 0);
    EXPECT_FALSE(batch.downloadCtx.Done());
    TearDown();
  }
}

TEST_F(PeerWorkersTest, TimeInTheDownloadThrottleIsNoStall) {
  // Every charge is held longer than the call timeout.
  Start(config::ClientConfigBuilder().MaximumCallTimeoutMillis(300),
        std::make_shared<RecordingLimiter>(500ms));
  const std::string content = WorkersContent(kPieceSize);
  FakePeer& peer = AddPeer(content);
  peer.SetSubpieceSize(1024 * 1024);
  TestBatch batch(Tokens(), 1, {0});
  auto events = Run(batch, {{Info(peer), {0}}});
  EXPECT_TRUE(Errors(events).empty());
  auto pieces = Pieces(events);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], content);
}

TEST_F(PeerWorkersTest, APieceIsReceivedIntoARecycledBuffer) {
  Start();
  const std::string content = WorkersContent(kPieceSize);
  FakePeer& peer = AddPeer(content);
  auto spare = common::pieces::PieceBuffer::Allocate();
  const char* reused = spare.data();
  workers_->RecycleBuffer(std::move(spare));
  TestBatch batch(Tokens(), 1, {0});
  auto events = Run(batch, {{Info(peer), {0}}});
  int pieces = 0;
  for (auto& e : events) {
    if (auto* p = std::get_if<PieceEvent>(&e)) {
      ++pieces;
      EXPECT_EQ(p->Content.data(), reused);
      EXPECT_EQ(p->Content.view(), content);
    }
  }
  EXPECT_EQ(pieces, 1);
}

// The download's buffers bound the pieces in flight: a worker asks for a piece only with a free
// buffer in hand, and one that waits for a buffer ends with its batch.
TEST_F(PeerWorkersTest, WorkersFetchOnlyIntoFreeBuffersOfTheDownload) {
  Start(config::ClientConfigBuilder().NumberOfDownloadFromPeerWorkers(4));
  const std::string content = WorkersContent(8 * kPieceSize);
  FakePeer& peer = AddPeer(content);
  {
    // Each piece is copied out and its event dropped, as the splicer lets go of its buffers.
    TestBatch batch(Tokens(), 8, Range(0, 8));
    batch.buffers = common::pieces::PieceBufferPool::Create(2);
    auto trigger = workers_->NewTrigger(batch.Batch(), batch.tasks);
    trigger(Info(peer), Range(0, 8), batch.in);
    std::map<int64_t, std::string> pieces;
    auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 30s);
    for (;;) {
      auto got = batch.in.Recv(ctx);
      ASSERT_TRUE(got) << got.error().message();
      if (IsPeerFinalEvent(*got)) {
        EXPECT_TRUE(std::holds_alternative<FinishEvent>(*got));
        break;
      }
      if (auto* p = std::get_if<PieceEvent>(&*got)) pieces[p->PieceNumber] = p->Content.view();
    }
    cancel();
    batch.tasks.Wait();
    ASSERT_EQ(pieces.size(), 8u);
    for (const auto& [n, bytes] : pieces) EXPECT_EQ(bytes, PieceOf(content, n)) << "piece " << n;
    EXPECT_LE(peer.MaxInFlight(), 2);
  }

  // The test keeps the first two pieces, and with them both buffers.
  TestBatch batch(Tokens(), 8, Range(0, 8));
  batch.buffers = common::pieces::PieceBufferPool::Create(2);
  auto trigger = workers_->NewTrigger(batch.Batch(), batch.tasks);
  trigger(Info(peer), Range(0, 8), batch.in);
  std::vector<DownloadEvent> held;
  auto [ctx, cancel] = commons::WithTimeout(commons::Context::Background(), 30s);
  while (Pieces(held).size() < 2) {
    auto got = batch.in.Recv(ctx);
    ASSERT_TRUE(got) << got.error().message();
    held.push_back(std::move(*got));
  }
  cancel();
  EXPECT_EQ(batch.buffers->Available(), 0u);
  batch.cancelBatch();
  auto events = ReadFinals(batch, 1);
  EXPECT_TRUE(Pieces(events).empty());
  EXPECT_TRUE(Errors(events).empty());
  EXPECT_EQ(All<CanceledEvent>(events).size(), 1u);
}

}  // namespace
}  // namespace p2p::client::peer::download
