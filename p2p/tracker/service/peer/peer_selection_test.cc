#include "p2p/tracker/service/peer/peer_selection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/model/snapshot.h"
#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_service.h"
#include "p2p/tracker/service/peer/peer_testutil.h"
#include "p2p/tracker/service/peer/shared_random.h"

namespace p2p::tracker::service::peer {
namespace {

using namespace std::chrono_literals;
using p2p::common::model::peer_tracking::NewFileSnapshot;
namespace pb = com::tarvos::p2p::v1::tracker;
using PeerKind = pb::PeerInfo;

constexpr double kSelectionNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSelectionInf = std::numeric_limits<double>::infinity();

std::vector<uint8_t> SelectionBits(size_t bytes, int setBits) {
  std::vector<uint8_t> bits(bytes, 0);
  for (int i = 0; i < setBits; ++i) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return bits;
}

TEST(HasEnoughPieces, ThresholdIsTheSmallerOfPercentOfAllButTheLastByteAndAbsolute) {
  struct Case {
    size_t bytes;
    int set;
    int64_t percent;
    int64_t absolute;
    bool enough;
  };
  const Case cases[] = {
      {10, 6, 10, 15, false},  // 10 × 9 × 8 / 100 = 7.2 -> 7
      {10, 7, 10, 15, true},
      {100, 14, 10, 15, false},  // 79.2 capped by the absolute 15
      {100, 15, 10, 15, true},
      {0, 0, 10, 15, true},  // empty: always enough
      {1, 0, 10, 15, true},  // one byte: 0 bits of all-but-last
      {10, 0, -10, 15, true},
      {10, 0, 10, -15, true},
      {1000, 0, std::numeric_limits<int64_t>::max(), 15, false},  // no overflow
      {1000, 15, std::numeric_limits<int64_t>::max(), 15, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasEnoughPieces(SelectionBits(c.bytes, c.set), c.percent, c.absolute), c.enough)
        << c.bytes << " bytes, " << c.set << " set, " << c.percent << "%, " << c.absolute;
  }
}

TEST(TrackerSlots, FactorTimesNodesLessSeedersWithinZeroAndNodes) {
  struct Case {
    int64_t nodes;
    double factor;
    int64_t seeders;
    int64_t slots;
  };
  const Case cases[] = {
      {1, 2.0, 0, 1},
      {1, 2.0, 1, 1},
      {1, 2.0, 2, 0},
      {3, 2.0, 3, 3},
      {3, 2.0, 4, 2},
      {3, 2.0, 5, 1},
      {3, 2.0, 6, 0},
      {3, 2.0, 20, 0},
      {3, 0.1, 0, 1},
      {3, -4.0, 0, 1},
      {3, kSelectionNaN, 4, 2},
      {3, kSelectionInf, 4, 2},
      {3, -kSelectionInf, 4, 2},
      {3, 1e300, 0, 3},
      {3, 1e300, 1000, 3},
      {3, 2.0, -7, 3},
      {0, 2.0, 0, 0},
      {-2, 2.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrackerSlots(c.nodes, c.factor, c.seeders), c.slots)
        << c.nodes << " nodes, factor " << c.factor << ", " << c.seeders << " seeders";
  }
}

TEST(MoveSeedersToFirst, SeedersAndTrackersComeFirstInTheirOrder) {
  google::protobuf::RepeatedPtrField<pb::PeerInfo> peers;
  const std::pair<const char*, PeerKind::Type> in[] = {
      {"d1", PeerKind::DOWNLOADER}, {"s1", PeerKind::SEEDER},     {"d2", PeerKind::DOWNLOADER},
      {"t1", PeerKind::TRACKER},    {"d3", PeerKind::DOWNLOADER}, {"s2", PeerKind::SEEDER}};
  for (auto [id, type] : in) {
    pb::PeerInfo* p = peers.Add();
    p->set_peer_id(id);
    p->set_peer_type(type);
  }
  EXPECT_EQ(MoveSeedersToFirst(peers), 3);
  std::vector<std::string> order;
  for (const auto& p : peers) order.push_back(p.peer_id());
  EXPECT_EQ(order[0], "s1");
  EXPECT_EQ(order[1], "t1");
  EXPECT_EQ(order[2], "s2");
  EXPECT_EQ((std::multiset<std::string>(order.begin() + 3, order.end())),
            (std::multiset<std::string>{"d1", "d2", "d3"}));
}

TEST(SleepingTime, DrawTimesFloorLog2OfCountPlusMinimumCappedAtThirtyTimesMaximum) {
  const commons::Duration m = 5ms;
  const commons::Duration M = 100ms;
  const uint64_t top = static_cast<uint64_t>((M - m).count()) - 1;
  EXPECT_EQ(SleepingTime(m, M, 5, 0), 5ms);
  EXPECT_EQ(SleepingTime(m, M, 7, top), 195ms - 2ns);
  EXPECT_EQ(SleepingTime(m, M, 1024, top), 955ms - 10ns);
  EXPECT_EQ(SleepingTime(m, M, std::numeric_limits<int64_t>::max(), top), 3s);
  // Settings near the largest duration neither overflow nor go negative.
  const commons::Duration huge(std::numeric_limits<int64_t>::max() / 2);
  EXPECT_EQ(SleepingTime(huge, huge * 2 - commons::Duration(2), 1 << 20,
                         std::numeric_limits<uint64_t>::max()),
            commons::Duration(std::numeric_limits<int64_t>::max()));
}

// The registry with an injected clock, a seeded generator, a holding sleeper and, for the
// tracker offer, a fake piece source; this node is "node-a" at "tracker-a:8852".
class PeerSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config->NodeId = "node-a";
    config->SelfAddress = "tracker-a:8852";
  }
  PeerServicePtr Service(bool withPieceSource = false) {
    if (!service) {
      service = NewPeerService(config, bearer, withPieceSource ? pieces : nullptr, auth,
                               NewNoNetworkInspectService(), peerConfig, NewNoDistributionService(),
                               clock.AsClock(), sleeper.AsSleeper());
      SeedSharedRandom(7);  // after the service's own seeding
    }
    return service;
  }
  void Join(const std::string& url, const std::string& group = "", const std::string& parent = "") {
    ASSERT_TRUE(Service()->RegisterPeer(ctx, {}, url, {}, "1.0", group, parent));
  }
  void Seed(const std::string& url, const std::string& path, std::vector<uint8_t> bits = {0xff},
            int64_t size = 100) {
    ASSERT_TRUE(
        Service()->ReportFile(ctx, {}, url, path, "", std::string(bits.begin(), bits.end()), size));
  }
  void Pieces(const std::string& url, const std::string& path, std::vector<int64_t> numbers) {
    for (int64_t n : numbers) ASSERT_TRUE(Service()->ReportPiece(ctx, {}, url, path, "", n, ""));
  }
  std::map<std::string, PeerKind::Type> TypesOf(const std::vector<pb::PeerInfo>& peers) {
    std::map<std::string, PeerKind::Type> out;
    for (const auto& p : peers) out[p.peer_id()] = p.peer_type();
    return out;
  }
  std::vector<pb::PeerInfo> More(const std::string& url, const std::string& path) {
    auto r = Service()->GetMorePeers(ctx, url, path, "");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<pb::PeerInfo>{};
  }
  std::vector<pb::PeerInfo> ListOf(const pb::GetPeersInfoResponse& r) {
    return {r.peers().begin(), r.peers().end()};
  }
  // The size recorded in the peer's entry for the path; -1 without an entry.
  int64_t RecordedSize(const std::string& url, const std::string& path) {
    for (auto& s : Service()->GetPeerSnapshots(ctx, false)) {
      if (s.Url != url) continue;
      for (auto& f : s.FileSnapshots) {
        if (f->GetFilename() == path) return f->GetSize();
      }
    }
    return -1;
  }
  bool Logged(const std::string& line) {
    auto lines = sink->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  commons::Context ctx = commons::Context::Background();
  std::shared_ptr<p2p::common::authentication::LineSink> sink =
      std::make_shared<p2p::common::authentication::LineSink>();
  p2p::common::authentication::TestBearer bearer{sink};
  std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> config =
      std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  std::shared_ptr<testing::FakePeerAuth> auth = std::make_shared<testing::FakePeerAuth>();
  std::shared_ptr<testing::FakePeerConfig> peerConfig = std::make_shared<testing::FakePeerConfig>();
  std::shared_ptr<testing::FakePieceSource> pieces = std::make_shared<testing::FakePieceSource>();
  testing::ManualClock clock;
  testing::HoldingSleeper sleeper;
  PeerServicePtr service;
};

TEST_F(PeerSelectionTest, CandidatesComeFromTheOwnGroupOrElseTheParentGroup) {
  Join("a1", "A");
  Join("a2", "A");
  Seed("a1", "f.bin");
  Seed("a2", "f.bin");
  // Alone in B: the parent group's holders.
  Join("b1", "B", "A");
  EXPECT_EQ(TypesOf(More("b1", "f.bin")), (std::map<std::string, PeerKind::Type>{
                                              {"a1", PeerKind::SEEDER}, {"a2", PeerKind::SEEDER}}));
  // One other peer in B that lacks the file: nothing, and A is not consulted.
  Join("b2", "B", "A");
  EXPECT_TRUE(More("b1", "f.bin").empty());

  // Group and parent group the same, alone there: never offered itself.
  Join("c1", "C", "C");
  Seed("c1", "f.bin");
  EXPECT_TRUE(More("c1", "f.bin").empty());
}

TEST_F(PeerSelectionTest, OnlyPeersSeenWithinTheLeewayAndHoldingThePathAreListed) {
  Join("me");
  Join("seeder");
  Join("downloader");
  Join("other-path");
  Join("gone");
  Join("empty-bits");
  Seed("seeder", "f.bin", {});  // finished: a seeder whatever its bitfield
  Pieces("downloader", "f.bin", {0});
  Seed("other-path", "g.bin");
  Seed("gone", "f.bin");
  ASSERT_TRUE(service->PeerUnavailable(ctx, {}, "gone"));
  // An unfinished entry with an empty bitfield, as a lean tracker's snapshot reports it.
  PeerSnapshot snap{"empty-bits",
                    "",
                    "default-group",
                    "default-group",
                    clock.Now() + 1ns,
                    0,
                    0,
                    {NewFileSnapshot("f.bin", 100, false, {}, "")}};
  service->UpdatePeersAvailable(ctx, {snap});

  auto listed = More("me", "f.bin");
  EXPECT_EQ(TypesOf(listed),
            (std::map<std::string, PeerKind::Type>{{"seeder", PeerKind::SEEDER},
                                                   {"downloader", PeerKind::DOWNLOADER},
                                                   {"empty-bits", PeerKind::DOWNLOADER}}));
  for (const auto& p : listed) {
    EXPECT_EQ(p.client_url(), p.peer_id());
    if (p.peer_id() == "downloader") {
      EXPECT_EQ(p.bitfield(), std::string("\x01", 1));
    }
  }
}

TEST_F(PeerSelectionTest, DownloadersNeedEnoughPieces) {
  config->MinimalPiecesToUsePeerPercent = 10;
  config->MinimalPiecesToUsePeerAbsolute = 15;
  Join("me");
  Join("six");
  Join("seven");
  Pieces("six", "f.bin", {0, 1, 2, 3, 4, 79});       // 10 bytes, 6 bits
  Pieces("seven", "f.bin", {0, 1, 2, 3, 4, 5, 79});  // 10 bytes, 7 bits
  EXPECT_EQ(TypesOf(More("me", "f.bin")),
            (std::map<std::string, PeerKind::Type>{{"seven", PeerKind::DOWNLOADER}}));
}

TEST_F(PeerSelectionTest, ManyHoldersAreShuffledAndCutToTheMaximum) {
  Join("me");
  for (int i = 0; i < 25; ++i) {
    const std::string url = "p" + std::to_string(i);
    Join(url);
    Seed(url, "f.bin");
  }
  auto first = More("me", "f.bin");
  auto second = More("me", "f.bin");
  ASSERT_EQ(first.size(), 20u);
  ASSERT_EQ(second.size(), 20u);
  std::set<std::string> a;
  std::set<std::string> b;
  for (auto& p : first) a.insert(p.peer_id());
  for (auto& p : second) b.insert(p.peer_id());
  EXPECT_EQ(a.size(), 20u);
  EXPECT_FALSE(a.contains("me"));
  EXPECT_NE(a, b);
}

TEST_F(PeerSelectionTest, RefusedTokenAndUnregisteredRequesterAreErrors) {
  Join("me");
  auth->RefusePath("secret.bin");
  auto refused = Service()->GetPeersInfo(ctx, "me", "secret.bin", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "token scope doesn't match secret.bin");
  EXPECT_TRUE(Logged("Failed to get peers info for peer: token scope doesn't match secret.bin"));

  auto unknown = service->GetMorePeers(ctx, "stranger", "f.bin", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "peer stranger did not register on this tracker");
  EXPECT_TRUE(
      Logged("Failed to get peers info for peer: peer stranger did not register on this tracker"));
}

// Settings that C++ arithmetic cannot take as they come: counted as 0 or the default factor.
TEST_F(PeerSelectionTest, NegativeMaximumAndNonFiniteFactorDoNotBreakTheReply) {
  config->MaximumPeersPerFile = -5;
  config->ExcludeTrackersFactor = kSelectionNaN;
  pieces->Put("f.bin", 10, {0xaa});
  Service(true);
  Join("me");
  Join("s");
  Seed("s", "f.bin");
  auto r = service->GetPeersInfo(ctx, "me", "f.bin", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->peers_size(), 0);
  EXPECT_EQ(r->size(), 10);
}

class TrackerOfferTest : public PeerSelectionTest {
 protected:
  void SetUp() override {
    PeerSelectionTest::SetUp();
    config->ExcludeTrackersFactor = 2.0;
    pieces->Put("f.bin", 5 * 1048576, std::vector<uint8_t>(32, 0xab));
    Service(true);
    Join("me");
  }
  void Seeders(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string url = "s" + std::to_string(i);
      Join(url);
      Seed(url, "f.bin");
    }
  }
  std::vector<std::string> TrackerIds(const pb::GetPeersInfoResponse& r) {
    std::vector<std::string> ids;
    for (const auto& p : r.peers()) {
      if (p.peer_type() == PeerKind::TRACKER) ids.push_back(p.peer_id());
    }
    return ids;
  }
  pb::GetPeersInfoResponse First(const std::string& checksum = "") {
    auto r = service->GetPeersInfo(ctx, "me", "f.bin", checksum);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : pb::GetPeersInfoResponse{};
  }
};

TEST_F(TrackerOfferTest, OneNodeOffersItselfUpToOneSeeder) {
  auto alone = First();
  ASSERT_EQ(alone.peers_size(), 1);
  const pb::PeerInfo& t = alone.peers(0);
  EXPECT_EQ(t.peer_type(), PeerKind::TRACKER);
  EXPECT_EQ(t.client_url(), "tracker-a:8852");
  EXPECT_EQ(t.peer_id(), "tracker-a:8852@node-a");
  EXPECT_EQ(t.bitfield(), std::string("\x07", 1));  // three pieces of 2 MiB
  EXPECT_EQ(alone.checksum(), std::string(32, '\xab'));
  EXPECT_EQ(alone.size(), 5 * 1048576);
  EXPECT_EQ(RecordedSize("me", "f.bin"), 5 * 1048576);

  Seeders(1);
  EXPECT_EQ(TrackerIds(First()).size(), 1u);
  Seeders(2);  // s0 and s1 again: two seeders
  EXPECT_TRUE(TrackerIds(First()).empty());
}

TEST_F(TrackerOfferTest, ThreeNodesOfferFewerAsSeedersGrowWithThisNodeLast) {
  ASSERT_TRUE(service->TrackerPeerAvailable(ctx, "tracker-b:8852", "node-b"));
  ASSERT_TRUE(service->TrackerPeerAvailable(ctx, "tracker-c:8852", "node-c"));
  ASSERT_TRUE(service->TrackerPeerAvailable(ctx, "tracker-a:8852", "node-a"));  // itself: once
  const std::pair<int, size_t> cases[] = {{3, 3}, {4, 2}, {5, 1}, {6, 0}};
  for (auto [seeders, offered] : cases) {
    Seeders(seeders);
    auto ids = TrackerIds(First());
    ASSERT_EQ(ids.size(), offered) << seeders << " seeders";
    if (offered == 3) {
      EXPECT_EQ(ids.back(), "tracker-a:8852@node-a");
    }
    if (offered < 3) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), "tracker-a:8852@node-a"), 0);
    }
  }
  // A node not seen within the leeway is not offered.
  clock.Advance(31s);
  Join("me");
  Seeders(0);
  EXPECT_EQ(TrackerIds(First()), std::vector<std::string>{"tracker-a:8852@node-a"});
}

TEST_F(TrackerOfferTest, AFullReplyOfDownloadersLosesItsFirstDownloadersToTrackers) {
  config->MaximumPeersPerFile = 3;
  for (const char* url : {"d0", "d1", "d2"}) {
    Join(url);
    Pieces(url, "f.bin", {0});
  }
  auto r = First();
  ASSERT_EQ(r.peers_size(), 3);
  EXPECT_EQ(r.peers(0).peer_type(), PeerKind::TRACKER);
  EXPECT_EQ(r.peers(1).peer_type(), PeerKind::DOWNLOADER);
  EXPECT_EQ(r.peers(2).peer_type(), PeerKind::DOWNLOADER);
  const auto lines = sink->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Replacing peer d") &&
           l.ends_with(", with tracker peer tracker-a:8852@node-a");
  }));
}

TEST_F(TrackerOfferTest, AFullReplyOfSeedersGetsNoTracker) {
  config->MaximumPeersPerFile = 2;
  ASSERT_TRUE(service->TrackerPeerAvailable(ctx, "tracker-b:8852", "node-b"));
  Seeders(2);
  auto r = First();
  EXPECT_EQ(r.peers_size(), 2);
  EXPECT_TRUE(TrackerIds(r).empty());
}

TEST_F(TrackerOfferTest, ChecksumsDecideWhetherTrackersAreOffered) {
  Join("d");
  Pieces("d", "f.bin", {0});
  ASSERT_TRUE(service->ReportFile(ctx, {}, "d", "f.bin", "", std::string("\x01", 1), 4000));

  // Another checksum in the request: no trackers, the peers' largest size and that checksum.
  auto other = First(std::string(32, '\x01'));
  EXPECT_TRUE(TrackerIds(other).empty());
  EXPECT_EQ(other.size(), 4000);
  EXPECT_EQ(other.checksum(), std::string(32, '\x01'));
  EXPECT_EQ(RecordedSize("me", "f.bin"), 4000);

  // The same checksum: trackers, and the stored size.
  auto same = First(std::string(32, '\xab'));
  EXPECT_EQ(TrackerIds(same).size(), 1u);
  EXPECT_EQ(same.size(), 5 * 1048576);

  // A stored file without checksum, or none at all: the reply stays as the peers make it.
  pieces->Put("f.bin", 77, {});
  auto noStored = First();
  EXPECT_TRUE(TrackerIds(noStored).empty());
  EXPECT_EQ(noStored.size(), 4000);
  auto missing = service->GetPeersInfo(ctx, "me", "unknown.bin", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->peers_size(), 0);
  EXPECT_EQ(RecordedSize("me", "unknown.bin"), -1);
}

TEST_F(TrackerOfferTest, RecordedChecksumStandsInForAMissingOne) {
  ASSERT_TRUE(service->ReportFile(ctx, {}, "me", "f.bin", std::string(32, '\x02'),
                                  std::string("\x01", 1), 10));
  auto r = First();
  EXPECT_TRUE(TrackerIds(r).empty());
  EXPECT_EQ(r.checksum(), std::string(32, '\x02'));
}

class SlowDownTest : public PeerSelectionTest {
 protected:
  void SetUp() override {
    PeerSelectionTest::SetUp();
    Service(true);
    for (int i = 0; i < 8; ++i) Join("p" + std::to_string(i));
  }
  void First(const std::string& url) {
    auto r = service->GetPeersInfo(ctx, url, "f.bin", "");
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(SlowDownTest, TheFifthRequesterInTheWindowSleepsOnceWithinTheDefaults) {
  for (int i = 0; i < 4; ++i) First("p" + std::to_string(i));
  EXPECT_TRUE(sleeper.Sleeps().empty());
  First("p4");
  auto sleeps = sleeper.Sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 5ms);
  EXPECT_LT(sleeps[0], 195ms);
  // Its second first request in the window is not slowed.
  clock.Advance(1s);
  First("p4");
  EXPECT_EQ(sleeper.Sleeps().size(), 1u);
  EXPECT_TRUE(Logged("Didn't slow down peers in range: 5, slow down in range true"));
  // Once the window has passed, the others no longer count.
  clock.Advance(10s);
  First("p5");
  EXPECT_EQ(sleeper.Sleeps().size(), 1u);
  EXPECT_EQ(pieces->locksTaken, 7);
}

TEST_F(SlowDownTest, MinimumEqualToMaximumNeverSleepsButWaitsForTheFileInfoLock) {
  config->RateLimitSleepMinimumMillis = 50;
  config->RateLimitSleepMaximumMillis = 50;
  for (int i = 0; i < 8; ++i) First("p" + std::to_string(i));
  EXPECT_TRUE(sleeper.Sleeps().empty());
  EXPECT_EQ(pieces->locksTaken, 8);

  // A file in its first computation holds a first request until it is done.
  std::unique_lock computing(*pieces->fileLock);
  auto waiting = std::async(std::launch::async, [&] { First("p0"); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  computing.unlock();
  waiting.get();
}

TEST_F(SlowDownTest, MorePeersNeitherSleepsNorOffersNorRecords) {
  pieces->Put("f.bin", 10, {0xaa});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) {
      auto r = service->GetMorePeers(ctx, "p" + std::to_string(i), "f.bin", "");
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    }
  }
  EXPECT_TRUE(sleeper.Sleeps().empty());
  EXPECT_EQ(pieces->locksTaken, 0);
  EXPECT_EQ(RecordedSize("p0", "f.bin"), -1);
}

}  // namespace
}  // namespace p2p::tracker::service::peer
