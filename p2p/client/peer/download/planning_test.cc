#include "p2p/client/peer/download/planning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "p2p/client/global/config/builder.h"
#include "p2p/client/storage/file/storage_testutil.h"

namespace p2p::client::peer::download {
namespace {

using storage::file::testutil::kMiB;
constexpr int64_t kPlanPiece = 2 * kMiB;
constexpr char kPlanSelf[] = "10.0.0.1:8088";

PeerInfo PlanPeer(std::string url, std::string bitfield,
              PeerInfo::Type type = PeerInfo::DOWNLOADER) {
  PeerInfo peer;
  peer.set_peer_id("id-" + url);
  peer.set_client_url(std::move(url));
  peer.set_bitfield(std::move(bitfield));
  peer.set_peer_type(type);
  return peer;
}

// A bitfield of `bytes` bytes with every bit set.
std::string FullBits(size_t bytes) { return std::string(bytes, '\xff'); }

const BitfieldElement* PlanElementOf(const BitfieldMap& map, int64_t piece) {
  for (const auto& e : map.bitfields) {
    if (e.pieceNumber == piece) return &e;
  }
  return nullptr;
}

// The planning over a state store of its own in a temporary folder.
class PlanningTest : public ::testing::Test {
 protected:
  void Open(double excludeTrackersFactor = 0, int64_t window = 0) {
    config_ = config::NewService(folder_.bearer, config::ClientConfigBuilder()
                                                     .StateFilePath(folder_.StatePath())
                                                     .SelfGrpcAddress(kPlanSelf)
                                                     .ExcludeTrackersFactor(excludeTrackersFactor)
                                                     .StreamShuffleWindowSize(window)
                                                     .Build());
    store_ = folder_.Open(config_);
    planning_ = std::make_unique<DownloadPlanning>(config_, *store_,
                                                   folder_.bearer.GetLogger("download"));
  }
  void SetUp() override { Open(); }

  PlanMap Plan(const std::vector<PeerInfo>& peers, const PeersBlacklist& blacklist = {}) {
    auto plan = planning_->CalculateBitfieldFullMap(commons::Context::Background(), kName,
                                                    WorkFile(), peers, blacklist);
    EXPECT_TRUE(plan) << plan.error().message();
    return plan ? std::move(*plan) : PlanMap{};
  }
  std::string WorkFile() const { return folder_.Path("f.bin.downloading"); }

  // A download record of a file of `pieces` pieces holding pieces 0-9, over a work file of
  // `workSize` bytes (none when negative).
  void RecordTenPieces(int64_t pieces, int64_t workSize) {
    const std::string path = folder_.Sparse("f.bin.downloading", pieces * kPlanPiece);
    const std::string bytes(16, 'x');
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(store_->SavePieceAvailable(commons::Context::Background(), kName, path,
                                             pieces * kPlanPiece, i, bytes));
    }
    if (workSize < 0) {
      std::filesystem::remove(path);
    } else {
      ASSERT_EQ(::truncate(path.c_str(), workSize), 0);
    }
  }

  static constexpr char kName[] = "repo/f.bin";
  storage::file::testutil::StoreFolder folder_;
  config::ServicePtr config_;
  storage::file::BitfieldStorageServicePtr store_;
  std::unique_ptr<DownloadPlanning> planning_;
};

TEST_F(PlanningTest, SkipsItselfEmptyBitfieldsAndPeersWithMoreThanTwoCriticalErrors) {
  const std::vector<PeerInfo> peers = {
      PlanPeer(kPlanSelf, FullBits(1)),           // 0: the peer itself
      PlanPeer("empty:1", ""),            // 1: nothing to offer
      PlanPeer("three:1", FullBits(1)),       // 2: 3 critical errors
      PlanPeer("two:1", FullBits(1)),         // 3: 2 critical errors, still used
      PlanPeer("fine:1", FullBits(1)),        // 4
  };
  const PeersBlacklist blacklist = {{"id-three:1", 3}, {"id-two:1", 2}};
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(planning_->ShouldSkipPeer(blacklist, peers[i]), i < 3) << i;
  }
  PlanMap plan = Plan(peers, blacklist);
  EXPECT_EQ(plan.accepted, (std::vector<int>{3, 4}));
  MissingPieces missing;
  auto lists = FindPiecesNumbersToDownload(plan.map, plan.accepted, missing);
  ASSERT_EQ(lists.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(lists[i].empty()) << i;
  EXPECT_EQ(lists[3].size() + lists[4].size(), 8u);
  for (const auto& e : plan.map.bitfields) {
    for (int p : e.peers) EXPECT_GE(p, 3);
  }
}

TEST_F(PlanningTest, EveryPeerSkippedIsAnErrorAndNoPeerIsNone) {
  auto none = planning_->CalculateBitfieldFullMap(
      commons::Context::Background(), kName, WorkFile(),
      {PlanPeer(kPlanSelf, FullBits(1)), PlanPeer("empty:1", "")}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no peers to download from (file may not exist). Filename: repo/f.bin");

  PlanMap empty = Plan({});
  EXPECT_TRUE(empty.accepted.empty());
  EXPECT_TRUE(empty.map.bitfields.empty());
}

TEST_F(PlanningTest, HeldPiecesCountOnlyWhileTheirWorkFileHoldsThem) {
  struct Case {
    const char* name;
    int64_t workSize;  // negative: deleted
    bool kept;
  };
  const Case cases[] = {
      {"long enough", 10 * kPlanPiece, true},
      {"deleted", -1, false},
      {"truncated to 3 MiB", 3 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->RemoveFileState(commons::Context::Background(), kName));
    RecordTenPieces(30, c.workSize);
    PlanMap plan = Plan({PlanPeer("a:1", FullBits(4))});  // 32 elements
    auto counts = CountPiecesToDownload(plan.map, 30 * kPlanPiece);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->total, 30);
    EXPECT_EQ(counts->held, c.kept ? 10 : 0);
    EXPECT_EQ(counts->downloadable, c.kept ? 20 : 30);
    EXPECT_EQ(counts->needed, c.kept ? 20 : 30);
    MissingPieces missing;
    FindPiecesNumbersToDownload(plan.map, plan.accepted, missing);
    EXPECT_EQ(missing.Size(), c.kept ? 22u : 32u);
    for (int64_t piece = 0; piece < 10; ++piece) {
      EXPECT_EQ(missing.Find(piece) == nullptr, c.kept) << piece;
    }
    auto record = store_->FileStateIfExist(commons::Context::Background(), kName);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->has_value(), c.kept);
    if (!c.kept) {
      EXPECT_FALSE(std::filesystem::exists(WorkFile()));
    }
  }
}

TEST_F(PlanningTest, TrackerNodesServeOnlyWhatOrdinaryPeersLackUpToTheFactor) {
  // Piece 0: the ordinary peer and every tracker node; piece 1: the tracker nodes alone.
  const std::string ordinary("\x01", 1);
  const std::string both("\x03", 1);
  struct Case {
    double factor;
    int trackers;
    std::vector<int> piece0;
    std::vector<int> piece1;
  };
  const Case cases[] = {
      {0, 2, {0}, {1, 2}},
      {0.5, 3, {0, 1}, {1, 2, 3}},
      {1, 2, {0, 1, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    Open(c.factor);
    std::vector<PeerInfo> peers = {PlanPeer("ordinary:1", ordinary)};
    for (int t = 1; t <= c.trackers; ++t) {
      peers.push_back(PlanPeer("tracker:" + std::to_string(t), both, PeerInfo::TRACKER));
    }
    PlanMap plan = Plan(peers);
    ASSERT_NE(PlanElementOf(plan.map, 0), nullptr);
    EXPECT_EQ(PlanElementOf(plan.map, 0)->peers, c.piece0);
    EXPECT_EQ(PlanElementOf(plan.map, 1)->peers, c.piece1);
  }
}

TEST_F(PlanningTest, PiecesGoToTheAcceptedPeersInTurnInTheSortedOrder) {
  // Pieces 0-7 held by all three peers, 8-15 by nobody, 16-23 by all again.
  const std::string bitfield("\xff\x00\xff", 3);
  PlanMap plan = Plan({PlanPeer("a:1", bitfield), PlanPeer(kPlanSelf, FullBits(3)), PlanPeer("b:1", bitfield),
                       PlanPeer("c:1", bitfield)});
  ASSERT_EQ(plan.accepted, (std::vector<int>{0, 2, 3}));
  const std::vector<BitfieldElement> sorted = plan.map.bitfields;
  MissingPieces missing;
  auto lists = FindPiecesNumbersToDownload(plan.map, plan.accepted, missing);
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_TRUE(lists[1].empty());
  // The turn order of the pieces that someone serves, in the plan's order.
  std::vector<std::vector<int64_t>> expected(4);
  size_t turn = 0;
  for (const auto& e : sorted) {
    if (e.peers.empty()) continue;
    expected[static_cast<size_t>(plan.accepted[turn++ % 3])].push_back(e.pieceNumber);
  }
  EXPECT_EQ(lists, expected);
  EXPECT_EQ(missing.Size(), 24u);
  for (int64_t piece = 8; piece < 16; ++piece) {
    ASSERT_NE(missing.Find(piece), nullptr);
    EXPECT_FALSE(missing.Find(piece)->Assigned());
    EXPECT_FALSE(PlanElementOf(plan.map, piece)->assigned);
  }
}

TEST_F(PlanningTest, ElementsPastTheLastPieceExistButAreNotCounted) {
  PlanMap plan = Plan({PlanPeer("a:1", FullBits(1))});
  EXPECT_EQ(plan.map.bitfields.size(), 8u);
  auto counts = CountPiecesToDownload(plan.map, 5 * kPlanPiece - 100);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->total, 5);
  EXPECT_EQ(counts->downloadable, 5);
  EXPECT_EQ(counts->needed, 5);
  EXPECT_EQ(counts->held, 0);
  MissingPieces missing;
  auto lists = FindPiecesNumbersToDownload(plan.map, plan.accepted, missing);
  EXPECT_EQ(lists[0].size(), 8u);  // planned all the same when a peer sets their bits
}

// The pieces of one plan in its order.
std::vector<int64_t> PlanOrder(const PlanMap& plan) {
  std::vector<int64_t> out;
  for (const auto& e : plan.map.bitfields) out.push_back(e.pieceNumber);
  return out;
}

bool IsPlanPermutation(std::vector<int64_t> order, int64_t n) {
  std::sort(order.begin(), order.end());
  std::vector<int64_t> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  return order == all;
}

TEST_F(PlanningTest, OrdinaryPeersGetTheWindowsInOrderShuffledInside) {
  Open(0, 80);
  const std::vector<PeerInfo> peers = {PlanPeer("a:1", FullBits(50)), PlanPeer("b:1", FullBits(50))};
  std::set<std::vector<int64_t>> seen;
  for (int i = 0; i < 1000; ++i) {
    std::vector<int64_t> order = PlanOrder(Plan(peers));
    ASSERT_EQ(order.size(), 400u);
    ASSERT_TRUE(IsPlanPermutation(order, 400));
    for (size_t k = 1; k < order.size(); ++k) ASSERT_LE(order[k - 1] / 80, order[k] / 80);
    seen.insert(order);
  }
  EXPECT_GT(seen.size(), 1u);
}

// Inside a window, pieces the downloader holds besides the seeder come after those only the
// seeder serves; the windows keep their order.
TEST_F(PlanningTest, InsideAWindowThePiecesFewestPeersServeComeFirst) {
  Open(0, 80);
  const std::string even(20, '\x55');  // pieces 0, 2, 4 ...
  const std::vector<PeerInfo> peers = {PlanPeer("seed:1", FullBits(20), PeerInfo::SEEDER),
                                       PlanPeer("d:1", even)};
  for (int i = 0; i < 50; ++i) {
    std::vector<int64_t> order = PlanOrder(Plan(peers));
    ASSERT_TRUE(IsPlanPermutation(order, 160));
    for (size_t k = 1; k < order.size(); ++k) {
      ASSERT_LE(order[k - 1] / 80, order[k] / 80);
      if (order[k - 1] / 80 == order[k] / 80) {
        ASSERT_FALSE(order[k - 1] % 2 == 0 && order[k] % 2 == 1) << "at " << k;
      }
    }
  }
}

TEST(DownloaderTurnTest, ThePeerRanksAmongTheListedDownloadersByAddress) {
  const PeerInfo seeder = PlanPeer("a:1", FullBits(1), PeerInfo::SEEDER);
  const PeerInfo node = PlanPeer("t:1", FullBits(1), PeerInfo::TRACKER);
  const PeerInfo b = PlanPeer("b:1", "\x01");
  const PeerInfo c = PlanPeer("c:1", "\x01");
  const PeerInfo self = PlanPeer("b:5", "\x01");
  struct Case {
    std::vector<PeerInfo> peers;
    uint64_t rank, count;
  } cases[] = {
      {{}, 0, 1},
      {{seeder, node}, 0, 1},              // only downloaders take turns
      {{seeder, c, b, node}, 1, 3},        // b:1 < b:5 < c:1
      {{seeder, c, b, self, node}, 1, 3},  // itself listed counts once
      {{c}, 0, 2},
  };
  for (const Case& tc : cases) {
    const DownloaderTurn turn = TurnAmongDownloaders(tc.peers, "b:5");
    EXPECT_EQ(turn.rank, tc.rank);
    EXPECT_EQ(turn.count, tc.count);
  }
}

// Among the pieces only the seeder serves, a downloader starts each window on its own turn of
// them, so that downloaders moving through a window together do not fetch the same pieces.
TEST_F(PlanningTest, InsideAWindowEachDownloaderStartsOnItsOwnTurn) {
  Open(0, 80);
  // kPlanSelf ranks second of three by address: its turn is the pieces ≡ 1 modulo 3.
  const std::vector<PeerInfo> peers = {PlanPeer("seed:1", FullBits(20), PeerInfo::SEEDER),
                                       PlanPeer("10.0.0.0:1", "\x01"),
                                       PlanPeer("10.0.0.2:1", "\x01")};
  for (int i = 0; i < 20; ++i) {
    std::vector<int64_t> order = PlanOrder(Plan(peers));
    ASSERT_TRUE(IsPlanPermutation(order, 160));
    for (size_t k = 1; k < order.size(); ++k) {
      const int64_t a = order[k - 1], b = order[k];
      ASSERT_LE(a / 80, b / 80);
      if (a / 80 != b / 80 || a == 0 || b == 0) continue;
      ASSERT_LE((a + 2) % 3, (b + 2) % 3) << "at " << k;
    }
    EXPECT_EQ(order[79], 0);  // three peers serve it: last of its window
    EXPECT_EQ(order[0] % 3, 1);
    EXPECT_EQ(order[80] % 3, 1);
  }
}

// The walk over the missing pieces follows the plan's order, whatever the piece numbers, and
// leaves out what is held locally.
TEST_F(PlanningTest, TheMissingPiecesAreWalkedInThePlansOrder) {
  Open(0, 80);
  RecordTenPieces(200, 200 * kPlanPiece);
  PlanMap plan = Plan({PlanPeer("a:1", FullBits(25))});
  std::vector<int64_t> expected;
  for (int64_t piece : PlanOrder(plan)) {
    if (piece >= 10) expected.push_back(piece);
  }
  MissingPieces missing;
  FindPiecesNumbersToDownload(plan.map, plan.accepted, missing);
  std::vector<int64_t> walked;
  missing.ForEach([&](int64_t piece, MissingPieceState&) { walked.push_back(piece); });
  EXPECT_EQ(walked, expected);
  EXPECT_FALSE(std::is_sorted(walked.begin(), walked.end()));
}

TEST_F(PlanningTest, ATrackerNodeFirstShufflesEverythingAndMixedAnswersKeepTheWindows) {
  Open(0, 80);
  std::set<std::vector<int64_t>> seen;
  for (int i = 0; i < 200; ++i) {
    std::vector<int64_t> order =
        PlanOrder(Plan({PlanPeer("t:1", FullBits(50), PeerInfo::TRACKER), PlanPeer("a:1", FullBits(50))}));
    ASSERT_TRUE(IsPlanPermutation(order, 400));
    seen.insert(order);
  }
  EXPECT_GT(seen.size(), 190u);
  // A window would keep piece 399 out of the first 80 places in all but a few plans.
  size_t lateFirst = 0;
  for (const auto& order : seen) {
    lateFirst += std::find(order.begin(), order.begin() + 80, 399) != order.begin() + 80;
  }
  EXPECT_GT(lateFirst, 10u);

  // Mixed: the ordinary peer's 160 elements keep their windows, the tracker node's other 240 go
  // to random places among them.
  std::set<std::vector<int64_t>> mixed;
  size_t spread = 0;
  for (int i = 0; i < 200; ++i) {
    std::vector<int64_t> order =
        PlanOrder(Plan({PlanPeer("a:1", FullBits(20)), PlanPeer("t:1", FullBits(50), PeerInfo::TRACKER)}));
    ASSERT_TRUE(IsPlanPermutation(order, 400));
    std::vector<int64_t> ordinary;
    for (int64_t piece : order) {
      if (piece < 160) ordinary.push_back(piece);
    }
    for (size_t k = 1; k < ordinary.size(); ++k) ASSERT_LE(ordinary[k - 1] / 80, ordinary[k] / 80);
    spread += order.front() >= 160;
    mixed.insert(order);
  }
  EXPECT_GT(mixed.size(), 190u);
  EXPECT_GT(spread, 10u);  // a tracker-type element leads in about 60% of plans
}

TEST(BitfieldOrderingTest, TheSortComparisonIsAStrictWeakOrdering) {
  std::mt19937_64 rng(7);
  std::vector<BitfieldElement> elements(120);
  for (size_t i = 0; i < elements.size(); ++i) {
    elements[i].pieceNumber = static_cast<int64_t>(i % 100);  // some repeats
    elements[i].orderKey = rng() % 8;                         // and equal keys
  }
  for (int64_t window : {0, 1, 7, 80}) {
    for (const auto& a : elements) {
      EXPECT_FALSE(BitfieldElementLess(a, a, window));
      for (const auto& b : elements) {
        const bool ab = BitfieldElementLess(a, b, window);
        ASSERT_EQ(ab, BitfieldElementLess(a, b, window));
        ASSERT_FALSE(ab && BitfieldElementLess(b, a, window));
        for (size_t k = 0; k < elements.size(); k += 17) {
          const auto& c = elements[k];
          if (ab && BitfieldElementLess(b, c, window)) {
            ASSERT_TRUE(BitfieldElementLess(a, c, window));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace p2p::client::peer::download
