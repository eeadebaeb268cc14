#include "p2p/client/peer/download/splicer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/client/global/error_type/error_type.h"
#include "p2p/client/peer/download/splicer_testutil.h"

namespace p2p::client::peer::download {
namespace {

using namespace testutil;
using common::pieces::kPieceSize;
using commons::log::Level;
using namespace std::chrono_literals;
namespace et = error_type;

class SplicerTest : public SplicerFixture {
 protected:
  void DownloadOverStaleWorkFile();
};

TEST_F(SplicerTest, PiecesOfOneWindowGoOutInOrderBeforeTheBatchEnds) {
  NewDownload();
  const int64_t size = 8 * kPieceSize;
  auto s =
      Batch(size, Join(Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
                       Events(SplicePiece(7, PieceBytes(7, size))),
                       Events(SplicePiece(3, PieceBytes(3, size))),
                       Events(SplicePiece(5, PieceBytes(5, size))), Events(FinishBatchEvent{})));
  ASSERT_FALSE(s);
  EXPECT_TRUE(et::IsKind(s.error(), et::kRecalculateError)) << s.error().message();
  EXPECT_EQ(sender_->written, (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(sender_->handed, (std::vector<int64_t>{3, 5, 7}));
  EXPECT_EQ(Record()->Pieces.size(), 3u);
  EXPECT_EQ(recorder_.PieceInfos.size(), 3u);
  EXPECT_GE(cancels_.load(), 1);
  // Reports go out with the tracker's checksum; the requester still waits for piece 0.
  auto reports = tracker_->Reported();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].checksum, Sha256Of(FileBytes(size)));
  EXPECT_TRUE(client_->Pieces().empty());
  EXPECT_EQ(Logged(Level::kDebug,
                   "Finished aggregating all pieces with recalculate request "
                   "(reason: finished batch)")
                .size(),
            1u);
}

TEST_F(SplicerTest, HeapWarningAtEveryHundredFromFiveHundred) {
  NewDownload();
  std::vector<DownloadEvent> events;
  for (int64_t i = 749; i >= 0; --i) events.emplace_back(SplicePiece(i, ""));
  events.emplace_back(FinishBatchEvent{});
  auto s = Batch(1000 * kPieceSize, std::move(events));
  ASSERT_FALSE(s);
  EXPECT_EQ(Logged(Level::kWarn, "Pieces heap has"),
            (std::vector<std::string>{"Pieces heap has 500 pending pieces",
                                      "Pieces heap has 600 pending pieces",
                                      "Pieces heap has 700 pending pieces"}));
  EXPECT_EQ(sender_->handed.size(), 750u);
  EXPECT_TRUE(std::is_sorted(sender_->handed.begin(), sender_->handed.end()));
}

TEST_F(SplicerTest, PeerAnnouncingOtherPropertiesIsCutOff) {
  const int64_t size = 3 * kPieceSize;
  const auto good = Sha256Of(FileBytes(size));
  const auto other = Sha256Of("other");
  struct Case {
    const char* name;
    MetaPropertiesEvent peer;
    std::string text;
  };
  const Case cases[] = {
      {"full file, other checksum", SpliceMeta(other, 0, true, kPeerB),
       "peer file repo/a.bin reported checksum " + HexOf(other) +
           " and tracker reported checksum " + HexOf(good)},
      {"partial file, other checksum", SpliceMeta(other, 0, false, kPeerB),
       "peer has partial file repo/a.bin, although checksum " + HexOf(other) +
           " was reported, this may lead to a file corruption. Tracker reported checksum is " +
           HexOf(good)},
      {"other size", SpliceMeta(good, size + 1, true, kPeerB),
       "peer file repo/a.bin reported size 6291457 and tracker reported size 6291456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({});
    NewDownload();
    cancels_ = 0;
    auto s = Batch(size, Join(Events(SpliceMeta(good, size, true, kTrackerId)), Events(c.peer),
                              Events(SplicePiece(0, PieceBytes(0, size), kPeerB)),
                              Events(SplicePiece(1, PieceBytes(1, size), kPeerA)),
                              Events(FinishBatchEvent{})));
    ASSERT_FALSE(s);
    ASSERT_TRUE(et::IsKind(s.error(), et::kCriticalPeerError)) << s.error().message();
    EXPECT_EQ(et::PeerIdOf(s.error()), std::optional<std::string>(kPeerB));
    EXPECT_EQ(s.error().message(), c.text);
    EXPECT_EQ(sender_->written,
              (std::vector<int64_t>{1}));  // the peer's piece is dropped unwritten
    EXPECT_GE(cancels_.load(), 2);
  }
}

TEST_F(SplicerTest, CompletesAcrossBatchesWhateverTheRequestsToPlanAgain) {
  const int64_t size = 5 * kMiB;  // 3 pieces, the last one short
  const auto sum = Sha256Of(FileBytes(size));
  NewDownload();
  // First batch: a peer without checksum or size changes nothing; piece 2 is missing.
  auto first = Batch(
      size,
      Join(Events(SpliceMeta(sum, size, true, kTrackerId)),
           Events(SpliceMeta({}, 0, false, kPeerA)), Events(SplicePiece(1, PieceBytes(1, size))),
           Events(SplicePiece(0, PieceBytes(0, size))),
           Events(FinishEvent{.RecalculateDownloads = true}), Events(FinishBatchEvent{})));
  ASSERT_FALSE(first);
  EXPECT_EQ(et::ReasonOf(first.error()), std::optional<std::string>("finished batch"));
  EXPECT_TRUE(std::filesystem::exists(WorkPath()));
  // Second batch: the last piece, then a request to plan again; the store holds every piece.
  auto second = Batch(
      size, Join(Events(SpliceMeta(sum, size, true, kTrackerId)),
                 Events(SplicePiece(2, PieceBytes(2, size))), Events(CanceledEvent{"busy"}),
                 Events(FinishEvent{.RecalculateDownloads = true}), Events(FinishBatchEvent{})));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(std::filesystem::exists(WorkPath()));
  EXPECT_EQ(ReadFile(FinalPath()), FileBytes(size));
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Status, storage::file::FileStatus::kFileStatusFinished);
  EXPECT_EQ(record->Checksum, sum);
  EXPECT_EQ(record->Size, size);
  EXPECT_EQ(client_->Bytes(), FileBytes(size));
  EXPECT_EQ(client_->LastFlags(), (std::vector<size_t>{2}));
  EXPECT_EQ(recorder_.PieceInfos.size(), 3u);
  EXPECT_EQ(Logged(Level::kDebug, "Finished aggregating all pieces successfully").size(), 1u);
}

// A download's batches share its carry: the hashing goes on from batch to batch and the file is
// allocated and its pages made ahead; the final check still judges every byte of the file.
TEST_F(SplicerTest, CarriedFromBatchToBatchTheFinalCheckJudgesEveryByte) {
  const int64_t size = 5 * kMiB;  // 3 pieces, the last one short
  const auto sum = Sha256Of(FileBytes(size));
  std::string corrupt = PieceBytes(1, size);
  corrupt[7] ^= 1;
  struct Case {
    const char* name;
    bool corruptPiece;      // piece 1 arrives with a flipped bit
    bool foreignWrite;      // the work file is replaced by one with another byte in piece 0
    int64_t staleTail = 0;  // an earlier, longer work file
    bool accepted;
  };
  const Case cases[] = {
      {"clean", false, false, 0, true},
      {"a corrupt piece in the first batch", true, false, 0, false},
      {"the file changed between the batches", false, true, 0, false},
      {"a stale longer work file", false, false, 4 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({});
    if (c.staleTail > 0) {
      std::ofstream stale(WorkPath(), std::ios::binary);
      stale << std::string(size + c.staleTail, 'z');
    }
    WorkFileCarry carry;
    carry_ = &carry;
    NewDownload();
    auto first =
        Batch(size, Join(Events(SpliceMeta(sum, size, true, kTrackerId)),
                         Events(SplicePiece(0, PieceBytes(0, size))),
                         Events(SplicePiece(1, c.corruptPiece ? corrupt : PieceBytes(1, size))),
                         Events(FinishBatchEvent{})));
    ASSERT_FALSE(first);
    EXPECT_TRUE(et::IsKind(first.error(), et::kRecalculateError));
    EXPECT_EQ(std::filesystem::file_size(WorkPath()), static_cast<uintmax_t>(size + c.staleTail));
    if (c.foreignWrite) {
      std::string bytes = ReadFile(WorkPath());
      bytes[3] = '!';
      const std::string other = WorkPath() + ".other";
      std::ofstream(other, std::ios::binary) << bytes;
      std::filesystem::rename(other, WorkPath());
    }
    auto second =
        Batch(size, Join(Events(SpliceMeta(sum, size, true, kTrackerId)),
                         Events(SplicePiece(2, PieceBytes(2, size))), Events(FinishBatchEvent{})));
    carry_ = nullptr;
    if (!c.accepted) {
      ASSERT_FALSE(second);
      EXPECT_TRUE(et::IsKind(second.error(), et::kNonRecoverableError)) << second.error().message();
      EXPECT_FALSE(std::filesystem::exists(WorkPath()));
      continue;
    }
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ReadFile(FinalPath()), FileBytes(size));
  }
}

TEST_F(SplicerTest, EmptyFileNeedsNoPiece) {
  NewDownload();
  auto s = Batch(
      0, Join(Events(SpliceMeta(Sha256Of(""), 0, true, kTrackerId)), Events(FinishBatchEvent{})));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(std::filesystem::exists(FinalPath()));
  EXPECT_EQ(std::filesystem::file_size(FinalPath()), 0u);
  EXPECT_EQ(Record()->Status, storage::file::FileStatus::kFileStatusFinished);
}

TEST_F(SplicerTest, SignificantErrorOfABatch) {
  const int64_t size = 3 * kPieceSize;
  struct Case {
    const char* name;
    std::set<int64_t> failWrite, failHandOff;
    bool canceledEvent;
    const commons::ErrorKind* kind;
    std::string prefix;  // empty: the write failure's text
  };
  const Case cases[] = {
      {"write failure, then a failed hand-off",
       {0},
       {1},
       false,
       &et::kNonRecoverableError,
       "clients gone"},
      {"write failure, then a canceled worker", {0}, {}, true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({});
    NewDownload();
    sender_->failWrite = c.failWrite;
    sender_->failHandOff = c.failHandOff;
    std::vector<DownloadEvent> events = Join(
        Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
        Events(SplicePiece(0, PieceBytes(0, size))), Events(SplicePiece(1, PieceBytes(1, size))));
    if (c.canceledEvent) events.emplace_back(CanceledEvent{"worker gave up"});
    events.emplace_back(FinishBatchEvent{});
    auto s = Batch(size, std::move(events));
    ASSERT_FALSE(s);
    if (c.kind) {
      EXPECT_TRUE(et::IsKind(s.error(), *c.kind)) << s.error().message();
    }
    const std::string prefix =
        !c.prefix.empty() ? c.prefix
                          : "Error while writing file repo/a.bin to " + WorkPath() + ": disk full";
    EXPECT_EQ(s.error().message().rfind(prefix, 0), 0u) << s.error().message();
    // A piece that failed its write is neither recorded nor handed on.
    EXPECT_FALSE(Record()->Pieces.contains(0));
    EXPECT_EQ(std::count(sender_->handed.begin(), sender_->handed.end(), 0), 0);
  }
}

TEST_F(SplicerTest, PeerErrorMarksTheFileAndCutsOffThePeer) {
  NewDownload();
  const int64_t size = 3 * kPieceSize;
  auto s = Batch(
      size,
      Join(Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
           Events(SplicePiece(0, PieceBytes(0, size), kPeerA)),
           Events(ErrorEvent{et::CriticalPeerError(
                                 kPeerB, commons::Error(commons::kinds::kUnavailable, "peer down")),
                             kPeerB, false}),
           Events(SplicePiece(1, PieceBytes(1, size), kPeerB)), Events(FinishBatchEvent{})));
  ASSERT_FALSE(s);
  EXPECT_TRUE(et::IsKind(s.error(), et::kCriticalPeerError));
  EXPECT_EQ(sender_->written, (std::vector<int64_t>{0}));
  EXPECT_EQ(Record()->Status, storage::file::FileStatus::kFileStatusError);
  EXPECT_EQ(Logged(Level::kDebug,
                   "Rejected processing of piece download event from a peer in "
                   "an error state (peer-b:8088)")
                .size(),
            1u);
}

TEST_F(SplicerTest, CancelledCallLeavesTheWorkFile) {
  Configure({.window = 1ms});
  std::atomic<int> delivered{0};
  NewDownload([&delivered](const clients::PieceData&, int64_t, bool) -> commons::Status {
    delivered.fetch_add(1);
    return {};
  });
  const int64_t size = 3 * kPieceSize;
  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  EventQueue queue(10);
  ASSERT_TRUE(queue.Send(ctx, SplicePiece(0, PieceBytes(0, size))));
  std::thread canceller([&delivered, cancel = cancel] {
    // Once piece 0 reached the requester, the call can only wait for more events.
    while (delivered.load() == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto s = splicer_->AggregatePieces(ctx, kSpliceName, WorkPath(), size, Cancel(), *sender_, queue,
                                     recorder_, nullptr);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context is done before finished downloading file " + WorkPath());
  EXPECT_TRUE(std::filesystem::exists(WorkPath()));
  EXPECT_FALSE(std::filesystem::exists(FinalPath()));
}

// An engine that closes the event queue early ends the batch after the pieces already sent,
// instead of leaving the call waiting for a FinishBatchEvent that cannot come.
TEST_F(SplicerTest, ClosedEventQueueEndsTheBatch) {
  NewDownload();
  const int64_t size = 3 * kPieceSize;
  EventQueue queue(10);
  const auto ctx = commons::Context::Background();
  ASSERT_TRUE(queue.Send(ctx, SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)));
  ASSERT_TRUE(queue.Send(ctx, SplicePiece(1, PieceBytes(1, size))));
  queue.Close();
  auto s = splicer_->AggregatePieces(ctx, kSpliceName, WorkPath(), size, Cancel(), *sender_, queue,
                                     recorder_, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(et::IsKind(s.error(), et::kRecalculateError)) << s.error().message();
  EXPECT_EQ(sender_->handed, (std::vector<int64_t>{1}));
}

TEST_F(SplicerTest, SkippedVerificationComparesOnlyTheSize) {
  Configure({.skipChecksum = true});
  NewDownload();
  const int64_t size = 3 * kPieceSize;
  auto s = Batch(size, Join(Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
                            Events(SpliceMeta(Sha256Of("other"), 0, true, kPeerA)), AllPieces(size),
                            Events(FinishBatchEvent{})));
  ASSERT_TRUE(s) << s.error().message();
  auto record = Record();
  EXPECT_EQ(record->Status, storage::file::FileStatus::kFileStatusFinished);
  EXPECT_TRUE(record->Checksum.empty());
  EXPECT_EQ(record->Size, size);
}

// The final check: a checksum once known is never dropped; none ever known accepts the file.
TEST_F(SplicerTest, FinalCheckOfACorruptFile) {
  const int64_t size = 3 * kPieceSize;
  std::string corrupt = PieceBytes(1, size);
  corrupt[100] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> trackerSum;
    bool accepted;
  };
  const Case cases[] = {
      {"tracker checksum, then a peer without one", Sha256Of(FileBytes(size)), false},
      {"no checksum ever known", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({});
    NewDownload();
    auto s = Batch(
        size, Join(Events(SpliceMeta(c.trackerSum, size, true, kTrackerId)),
                   Events(SpliceMeta({}, 0, false, kPeerA)),
                   Events(SplicePiece(0, PieceBytes(0, size))), Events(SplicePiece(1, corrupt)),
                   Events(SplicePiece(2, PieceBytes(2, size))), Events(FinishBatchEvent{})));
    if (c.accepted) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_TRUE(et::IsKind(s.error(), et::kNonRecoverableError));
    std::string whole = FileBytes(size);
    whole.replace(kPieceSize, corrupt.size(), corrupt);
    EXPECT_EQ(s.error().message(),
              "downloaded file repo/a.bin with size 6291456 and checksum " +
                  HexOf(Sha256Of(whole)) +
                  ", doesn't have the same properties as the tracker file with size 6291456 and "
                  "checksum " +
                  HexOf(c.trackerSum));
    // Nothing of the failed download is trusted again.
    EXPECT_FALSE(Record().has_value());
    EXPECT_FALSE(std::filesystem::exists(WorkPath()));
  }
}

TEST_F(SplicerTest, NextDownloadAfterAMismatchStartsFromNothing) {
  const int64_t size = 3 * kPieceSize;
  NewDownload();
  auto bad = Batch(size, Join(Events(SpliceMeta(Sha256Of("other"), size, true, kTrackerId)),
                              AllPieces(size), Events(FinishBatchEvent{})));
  ASSERT_FALSE(bad);
  sender_->NotifyResultToClients(commons::Context::Background(), {bad.error(), nullptr});
  // The next request: nothing held, so the first batch lacks the pieces it did not get.
  NewDownload();
  auto next =
      Batch(size, Join(Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
                       Events(SplicePiece(2, PieceBytes(2, size))), Events(FinishBatchEvent{})));
  ASSERT_FALSE(next);
  EXPECT_TRUE(et::IsKind(next.error(), et::kRecalculateError));
  EXPECT_EQ(Record()->Pieces.size(), 1u);
}

// A 5 MiB download over a 9 MiB work file that an earlier, longer version left behind.
void SplicerTest::DownloadOverStaleWorkFile() {
  const int64_t size = 5 * kMiB;
  {
    std::ofstream stale(WorkPath(), std::ios::binary);
    stale << std::string(9 * kMiB, 'z');
  }
  NewDownload();
  // The last piece first, in a batch of its own: the final check reads back what the pieces
  // hashed on their way did not cover.
  auto s =
      Batch(size, Join(Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
                       Events(SplicePiece(2, PieceBytes(2, size))), Events(FinishBatchEvent{})));
  ASSERT_FALSE(s);
  auto done =
      Batch(size, Join(Events(SpliceMeta(Sha256Of(FileBytes(size)), size, true, kTrackerId)),
                       Events(SplicePiece(1, PieceBytes(1, size))),
                       Events(SplicePiece(0, PieceBytes(0, size))), Events(FinishBatchEvent{})));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(ReadFile(FinalPath()), FileBytes(size));
}

TEST_F(SplicerTest, StaleLongerWorkFileIsCutBeforeTheChecksum) { DownloadOverStaleWorkFile(); }

TEST_F(SplicerTest, StaleLongerWorkFileIsCutBeforeTheSizeCheck) {
  Configure({.skipChecksum = true});
  DownloadOverStaleWorkFile();
}

}  // namespace
}  // namespace p2p::client::peer::download
