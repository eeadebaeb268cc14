#include "p2p/client/peer/download/engine/download_service_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/client/facade/access_client.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "p2p/client/peer/download/engine/engine_testutil.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/client/testing/content.h"
#include "p2p/client/testing/fake_peer.h"
#include "p2p/client/testing/tracker_test_base.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/pieces/piece_stores.h"
#include "p2p/common/protocols/peer_tracking.grpc.pb.h"

namespace p2p::client::peer::download::engine {
namespace {

namespace tracker_pb = com::tarvos::p2p::v1::tracker;
using common::pieces::kPieceSize;
using testing::FakePeer;
using testing::SeededContent;
using namespace std::chrono_literals;

const char kEngineFile[] = "repo/engine.bin";

// What one requester received.
struct EngineReceived {
  std::mutex mu;
  std::string bytes;
  int lasts = 0;
  int pieces = 0;
  clients::SendDownloadData Send() {
    return [this](const clients::PieceData& data, int64_t, bool last) -> commons::Status {
      std::lock_guard lock(mu);
      bytes.append(data.view());
      ++pieces;
      if (last) ++lasts;
      return {};
    };
  }
};

class DownloadServiceTest : public testing::TrackerTestBase {
 protected:
  void SetUp() override {
    TrackerTestBase::SetUp();
    watch_ = home_.Path() + "/watch";
    std::filesystem::create_directories(watch_);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : Log().Lines()) std::cerr << line.text << "\n";
    }
    engine_.reset();
    tracker_service_.reset();
    peers_.clear();
    access_client::facade::ResetAccessClientInstancesForTest();
  }

  config::ClientConfigBuilder FastBuilder() {
    auto b = Builder();
    b.WatchFolder(watch_)
        .MaximumErrorDelayMillis(320)
        .MaximumCallTimeoutMillis(callTimeoutMillis_)
        .ReportAvailabilityIntervalMillis(60000);
    return b;
  }

  void Make(int64_t retries = 100, int64_t delayMillis = 320) {
    testutil::ScriptRegistration(*tracker_, retries, delayMillis);
    config_ = NewConfigService(
        FastBuilder().MaximumNumberOfCallRetries(retries).MaximumErrorDelayMillis(delayMillis));
    {
      std::lock_guard lock(waitsMu_);
      waits_.clear();
    }
    // The pauses between attempts are recorded, then taken as the engine would take them.
    auto sleep = [this](const commons::Context& c, commons::Duration d) {
      size_t pause = 0;
      {
        std::lock_guard lock(waitsMu_);
        pause = waits_.size();
        waits_.push_back(d);
      }
      if (onPause_) onPause_(pause);
      return commons::jobutil::SleepOnSteadyClock(c, d);
    };
    auto parts = testutil::NewTestEngine(ctx_, config_, bearer_, *tracker_, TrustedTlsChannel(),
                                         pki_->CaPem(), sleep, pieceBuffers_);
    store_ = parts.store;
    tracker_service_ = parts.trackerService;
    engine_ = parts.engine;
  }

  std::vector<commons::Duration> Waits() {
    std::lock_guard lock(waitsMu_);
    return waits_;
  }

  FakePeer& AddPeer(const std::string& content) {
    auto peer = FakePeer::Start(pki_);
    EXPECT_NE(peer, nullptr);
    peer->Serve(kEngineFile, content);
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  void AnswerPeersInfo(const std::string& content) {
    std::vector<const FakePeer*> peers;
    for (const auto& peer : peers_) peers.push_back(peer.get());
    testutil::AnswerPeersInfo(*tracker_, peers, content);
  }

  // The requester's context with the download token the peers check.
  commons::Context Tokens() {
    return access_client::traceid_appender::AppendToOutgoingContext(
        ctx_, "user-auth", peers_.empty() ? "none" : peers_.front()->DownloadToken(kEngineFile));
  }

  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string watch_;
  // Set before Make.
  int64_t callTimeoutMillis_ = 5000;
  size_t pieceBuffers_ = kPieceBuffersPerDownload;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  tracker::TrackerServicePtr tracker_service_;
  std::vector<std::unique_ptr<FakePeer>> peers_;
  std::mutex waitsMu_;
  std::vector<commons::Duration> waits_;
  std::function<void(size_t pause)> onPause_;  // called in the engine's pause, before it sleeps
  send::DownloadServicePtr engine_;
};

TEST_F(DownloadServiceTest, DownloadsFromTwoPeersThenServesTheCachedFile) {
  Make();
  const std::string content = SeededContent(5 * 1024 * 1024 + 7, 3);
  AddPeer(content);
  AddPeer(content);
  AnswerPeersInfo(content);

  EngineReceived first;
  clients::Result r =
      engine_->DownloadFromPeers(Tokens(), "client-1", kEngineFile, "", first.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  ASSERT_NE(r.Recorder, nullptr);
  EXPECT_TRUE(r.Recorder->FileInfo.has_value());
  EXPECT_EQ(r.Recorder->PieceInfos.size(), 3u);
  EXPECT_TRUE(first.bytes == content);
  EXPECT_EQ(first.lasts, 1);
  EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
  EXPECT_FALSE(std::filesystem::exists(watch_ + "/" + kEngineFile + ".downloading"));
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);

  // Held complete now: streamed from disk, no tracker call, no recorder.
  EngineReceived second;
  r = engine_->DownloadFromPeers(Tokens(), "client-2", kEngineFile, "", second.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  EXPECT_EQ(r.Recorder, nullptr);
  EXPECT_TRUE(second.bytes == content);
  EXPECT_EQ(second.lasts, 1);
  EXPECT_EQ(second.pieces, 3);
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);
}

TEST_F(DownloadServiceTest, TrackerFailuresRetriesAndReRegistrations) {
  struct Case {
    const char* name;
    bool peersInfoFails;
    bool registerFails;
    bool emptyList;
    size_t wantPeersInfo;
    size_t wantRegistrations;  // 0 for none, else at least that many
    const char* wantText;
    std::vector<commons::Duration> wantWaits;  // D/32 doubling
  };
  const std::vector<commons::Duration> doubling = {10ms, 20ms, 40ms};
  const Case cases[] = {
      {"tracker down, registration works", true, false, false, 4, 3,
       "could not get file download info from tracker on url", doubling},
      {"no peers", false, false, true, 4, 0, "no peers to download from. Filename: repo/engine.bin",
       doubling},
      {"registration fails too", true, true, false, 1, 1, "", {10ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTracker();
    Make(2, 320);
    if (c.peersInfoFails) {
      tracker_->SetStatus("PeersInfo", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    }
    if (c.registerFails) {
      tracker_->SetStatus("RegisterPeer", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    }
    if (c.emptyList) {
      auto reply = std::make_shared<tracker_pb::GetPeersInfoResponse>();
      reply->set_size(10);
      tracker_->SetReply("PeersInfo", reply);
    }
    EngineReceived got;
    clients::Result r =
        engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", got.Send(), false);
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Recorder, nullptr);
    EXPECT_NE(r.Err->Verbose().find(c.wantText), std::string::npos) << r.Err->Verbose();
    EXPECT_EQ(tracker_->Calls("PeersInfo").size(), c.wantPeersInfo);
    if (c.registerFails) {
      EXPECT_GE(tracker_->Calls("RegisterPeer").size(), 1u);  // failover may try more than once
    } else {
      EXPECT_EQ(tracker_->Calls("RegisterPeer").size(), c.wantRegistrations);
    }
    EXPECT_EQ(got.pieces, 0);
    EXPECT_EQ(Waits(), c.wantWaits);
    engine_.reset();
    tracker_service_.reset();
  }
}

TEST_F(DownloadServiceTest, TheTrackerChecksumGoesToTheNextAttemptOnly) {
  // The tracker's answer changes during the pauses between attempts: a checksum, then a failed
  // call, then no checksum.
  onPause_ = [this](size_t pause) {
    if (pause == 0)
      tracker_->SetStatus("PeersInfo", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    if (pause == 1) tracker_->Clear("PeersInfo");
  };
  Make(1);
  auto reply = std::make_shared<tracker_pb::GetPeersInfoResponse>();
  reply->set_size(10);
  reply->set_checksum(std::string(32, '\x5a'));
  tracker_->SetReply("PeersInfo", reply);
  EngineReceived got;
  (void)engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", got.Send(), false);
  auto calls = tracker_->Calls("PeersInfo");
  ASSERT_EQ(calls.size(), 3u);
  auto checksum = [&](size_t i) {
    return static_cast<const tracker_pb::GetPeersInfoRequest&>(*calls[i].request).checksum();
  };
  EXPECT_EQ(checksum(0), "");
  EXPECT_EQ(checksum(1), std::string(32, '\x5a'));
  EXPECT_EQ(checksum(2), "");
  EXPECT_EQ(static_cast<const tracker_pb::GetPeersInfoRequest&>(*calls[0].request).filename(),
            kEngineFile);
}

TEST_F(DownloadServiceTest, TargetOutsideTheWatchFolderIsRefused) {
  Make();
  const std::string outside = home_.Path() + "/outside/x.bin";
  for (const std::string& target : {outside, watch_ + "/../outside/x.bin", watch_}) {
    SCOPED_TRACE(target);
    EngineReceived got;
    clients::Result r =
        engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, target, got.Send(), false);
    ASSERT_TRUE(r.Err);
    EXPECT_TRUE(r.Err->Is(commons::kinds::kInvalidArgument)) << r.Err->Verbose();
  }
  EXPECT_FALSE(std::filesystem::exists(home_.Path() + "/outside"));
  EXPECT_TRUE(tracker_->Calls("PeersInfo").empty());
  EXPECT_TRUE(tracker_->Calls("RegisterPeer").empty());
}

TEST_F(DownloadServiceTest, CachedFilesFlagExactlyTheirLastPiece) {
  Make();
  for (size_t size : {size_t{0}, size_t{5 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string name = "repo/cached-" + std::to_string(size);
    const std::string path = watch_ + "/" + name;
    std::filesystem::create_directories(watch_ + "/repo");
    const std::string content = SeededContent(size, size);
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_TRUE(store_->RecalculateFileState(ctx_, name, path));
    EngineReceived got;
    clients::Result r = engine_->DownloadFromPeers(Tokens(), "client", name, "", got.Send(), false);
    ASSERT_FALSE(r.Err) << r.Err->Verbose();
    EXPECT_EQ(r.Recorder, nullptr);
    EXPECT_EQ(got.lasts, 1);
    EXPECT_EQ(got.pieces, size == 0 ? 1 : 3);
    EXPECT_TRUE(got.bytes == content);
  }
  EXPECT_TRUE(tracker_->Calls("PeersInfo").empty());
}

TEST_F(DownloadServiceTest, AFinishedRecordWhoseFileVanishedIsFetchedAgain) {
  Make();
  const std::string content = SeededContent(3 * 1024 * 1024, 9);
  AddPeer(content);
  AnswerPeersInfo(content);
  EngineReceived first;
  clients::Result r =
      engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", first.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  ASSERT_TRUE(std::filesystem::remove(watch_ + "/" + kEngineFile));

  EngineReceived second;
  r = engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", second.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  EXPECT_NE(r.Recorder, nullptr);
  EXPECT_TRUE(second.bytes == content);
  EXPECT_EQ(second.lasts, 1);
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 2u);
  EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
}

TEST_F(DownloadServiceTest, ConcurrentRequestersShareOneDownloadThatOutlivesTheFirst) {
  for (bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "first requester leaves" : "both stay");
    StartTracker();
    peers_.clear();
    std::filesystem::remove_all(watch_);
    std::filesystem::create_directories(watch_);
    Make();
    const std::string content = SeededContent(5 * 1024 * 1024, 11);
    AddPeer(content);
    AddPeer(content);
    AnswerPeersInfo(content);
    // The tracker answers slowly, so that the second requester joins a running download.
    tracker_->SetDelay("PeersInfo", 500ms);

    auto [firstCtx, cancel] = commons::WithCancel(Tokens());
    EngineReceived first, second;
    clients::Result firstResult, secondResult;
    std::thread one([&] {
      firstResult =
          engine_->DownloadFromPeers(firstCtx, "client-1", kEngineFile, "", first.Send(), false);
    });
    ASSERT_TRUE(tracker_->WaitForCalls("PeersInfo", 1, 10s));
    std::thread two([&] {
      secondResult =
          engine_->DownloadFromPeers(Tokens(), "client-2", kEngineFile, "", second.Send(), false);
    });
    if (cancelFirst) cancel();
    one.join();
    two.join();
    cancel();

    ASSERT_FALSE(secondResult.Err) << secondResult.Err->Verbose();
    EXPECT_TRUE(second.bytes == content);
    EXPECT_EQ(second.lasts, 1);
    if (cancelFirst) {
      EXPECT_TRUE(firstResult.Err);
    } else {
      ASSERT_FALSE(firstResult.Err) << firstResult.Err->Verbose();
      EXPECT_TRUE(first.bytes == content);
      EXPECT_EQ(firstResult.Recorder, secondResult.Recorder);
    }
    EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);
    EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
    ASSERT_TRUE(store_->RemoveFileState(ctx_, kEngineFile));
    engine_.reset();
    tracker_service_.reset();
  }
}

TEST_F(DownloadServiceTest, APeerWithBadPiecesIsDroppedAndTheOthersFinish) {
  Make();
  const std::string content = SeededContent(6 * 1024 * 1024, 13);
  AddPeer(content);
  AddPeer(content);
  FakePeer& bad = AddPeer(content);
  for (int piece = 0; piece < 3; ++piece) bad.SetPieceChecksum(piece, {1, 2, 3, 4});
  AnswerPeersInfo(content);

  EngineReceived got;
  clients::Result r =
      engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", got.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  ASSERT_NE(r.Recorder, nullptr);
  EXPECT_TRUE(got.bytes == content);
  EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
  int64_t badCalls = 0;
  for (const auto& [piece, calls] : bad.PieceCallCounts()) badCalls += calls;
  // An attempt ends on its first critical error, by which time each of the bad peer's three pieces
  // may have been asked for once: three counted failures leave it at most 3 x 3 calls.
  EXPECT_LE(badCalls, 9);
  for (const auto& info : r.Recorder->PieceInfos) EXPECT_NE(info.PeerId, bad.Address());
}

// A busy peer ends its batch: the engine plans again at once, counts nothing against the peer and
// uses up no retry.
TEST_F(DownloadServiceTest, ABusyPeerLeadsToARecalculationWithoutRetry) {
  Make(/*retries=*/1);
  const std::string content = SeededContent(3 * 1024 * 1024, 17);
  FakePeer& busy = AddPeer(content);
  busy.SetBusy(1);
  AnswerPeersInfo(content);

  EngineReceived got;
  clients::Result r =
      engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", got.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  EXPECT_TRUE(got.bytes == content);
  EXPECT_FALSE(Log().Find(commons::log::Level::kDebug, "Recalculating downloads").empty());
  EXPECT_TRUE(Log().Find(commons::log::Level::kError, "a retry may happen").empty());
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 2u);
}

// Pieces that pass their CRCs but make another file than the tracker's: the download ends at once
// without retry, and the next request starts afresh and fetches every piece again.
TEST_F(DownloadServiceTest, AWholeFileMismatchEndsTheDownloadAndTheNextStartsAfresh) {
  Make();
  const std::string content = SeededContent(3 * 1024 * 1024, 19);
  const std::string other = SeededContent(content.size(), 23);
  FakePeer& peer = AddPeer(content);
  common::pieces::FileInfo lying = common::pieces::InfoOf(other);
  lying.Checksum = common::pieces::InfoOf(content).Checksum;
  peer.Serve(kEngineFile, other, lying);
  AnswerPeersInfo(content);

  EngineReceived first;
  clients::Result r =
      engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", first.Send(), false);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Recorder, nullptr);
  EXPECT_EQ(tracker_->Calls("PeersInfo").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(watch_ + "/" + kEngineFile));

  peer.Serve(kEngineFile, content);
  EngineReceived second;
  r = engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", second.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  ASSERT_NE(r.Recorder, nullptr);
  EXPECT_EQ(r.Recorder->PieceInfos.size(), 2u);
  EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
}

// A record of held pieces whose work file was cut short is not trusted: every piece is fetched.
TEST_F(DownloadServiceTest, ATruncatedWorkFileIsFetchedAgain) {
  Make();
  const std::string content = SeededContent(3 * 1024 * 1024, 29);
  AddPeer(content);
  AnswerPeersInfo(content);
  const std::string work = watch_ + "/" + kEngineFile + ".downloading";
  std::filesystem::create_directories(watch_ + "/repo");
  const std::string piece0 = content.substr(0, static_cast<size_t>(kPieceSize));
  ASSERT_TRUE(store_->SavePieceAvailable(ctx_, kEngineFile, work,
                                         static_cast<int64_t>(content.size()), 0, piece0));
  std::ofstream(work, std::ios::binary) << piece0.substr(0, 1000);

  EngineReceived got;
  clients::Result r =
      engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", got.Send(), false);
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  ASSERT_NE(r.Recorder, nullptr);
  EXPECT_EQ(r.Recorder->PieceInfos.size(), 2u);
  EXPECT_TRUE(got.bytes == content);
  EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
}

// Pieces that wait for a late first piece must not take the buffers the download needs to fetch
// it: with four buffers, the first piece stalls at one peer until its call times out while the
// other seven arrive; the next attempts fetch it, and the file completes.
TEST_F(DownloadServiceTest, PiecesWaitingForALateOneLeaveBuffersToFetchIt) {
  // Short, so that the stall ends soon, yet long enough for the tracker's calls of a loaded
  // sanitized run.
  callTimeoutMillis_ = 1500;
  pieceBuffers_ = 4;
  Make();
  const std::string content = SeededContent(8 * kPieceSize, 23);
  FakePeer& stalling = AddPeer(content);
  stalling.HangPiece(0);
  AddPeer(content);
  AnswerPeersInfo(content);

  // Bounded, so that a download stuck for buffers fails the test instead of hanging it here.
  auto [ctx, cancel] = commons::WithTimeout(Tokens(), 60s);
  EngineReceived got;
  clients::Result r = engine_->DownloadFromPeers(ctx, "client", kEngineFile, "", got.Send(), false);
  cancel();
  ASSERT_FALSE(r.Err) << r.Err->Verbose();
  EXPECT_TRUE(got.bytes == content);
  EXPECT_EQ(got.lasts, 1);
  EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
}

// A work file that an earlier download left (it failed or the peer stopped) holds pieces this
// download does not fetch again: the requester still gets every byte, in order. A held piece
// whose bytes no longer match its record makes the whole work file suspect: all is fetched anew.
TEST_F(DownloadServiceTest, AWorkFileLeftByAnEarlierDownloadReachesTheNewRequester) {
  const std::string content = SeededContent(3 * 1024 * 1024 + 5, 31);
  const std::string work = watch_ + "/" + kEngineFile + ".downloading";
  struct Case {
    const char* name;
    bool rotten;
    size_t fetched;
  } cases[] = {{"intact", false, 1}, {"rotten", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    peers_.clear();
    FakePeer& peer = AddPeer(content);
    AnswerPeersInfo(content);
    std::filesystem::remove_all(watch_);
    std::filesystem::create_directories(watch_ + "/repo");
    const std::string piece0 = content.substr(0, static_cast<size_t>(kPieceSize));
    (void)store_->RemoveFileState(ctx_, kEngineFile);
    ASSERT_TRUE(store_->SavePieceAvailable(ctx_, kEngineFile, work,
                                           static_cast<int64_t>(content.size()), 0, piece0));
    std::string left = content;
    if (c.rotten) left[100] = static_cast<char>(~left[100]);
    std::ofstream(work, std::ios::binary) << left.substr(0, static_cast<size_t>(kPieceSize));

    EngineReceived got;
    clients::Result r =
        engine_->DownloadFromPeers(Tokens(), "client", kEngineFile, "", got.Send(), false);
    ASSERT_FALSE(r.Err) << r.Err->Verbose();
    ASSERT_NE(r.Recorder, nullptr);
    EXPECT_EQ(r.Recorder->PieceInfos.size(), c.fetched);
    EXPECT_EQ(peer.PieceCalls(0), c.rotten ? 1 : 0);
    EXPECT_TRUE(got.bytes == content) << got.bytes.size();
    EXPECT_EQ(got.lasts, 1);
    EXPECT_TRUE(ReadFile(watch_ + "/" + kEngineFile) == content);
  }
}

}  // namespace
}  // namespace p2p::client::peer::download::engine
