#include "p2p/common/model/snapshot.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "p2p/common/model/snapshot_convert.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::common::model::peer_tracking {
namespace {

const commons::Context kCtx = commons::Context::Background();

TEST(FileSnapshotTest, SizeDownloaded) {
  const struct {
    const char* name;
    int64_t size;
    bool finished;
    std::vector<uint8_t> bitfield;
    int64_t want;
  } cases[] = {
      {"finished: the size, whatever the bits", 5, true, {0x00}, 5},
      {"unfinished: two pieces held", 5, false, {0x05}, 4194304},
      {"unfinished, last piece held counts whole", 3 * pieces::kPieceSize / 2, false, {0x02}, 2097152},
      {"unfinished, empty bitfield", 100, false, {}, 0},
  };
  for (const auto& c : cases) {
    FileSnapshotPtr s = NewFileSnapshot("repo/a", c.size, c.finished, c.bitfield, "Generic");
    EXPECT_EQ(s->GetSizeDownloaded(), c.want) << c.name;
    EXPECT_EQ(GetSizeDownloaded(*s), c.want) << c.name;
  }
}

tracker_pb::PeerAvailability Peer(std::string url, int64_t lastSeen) {
  tracker_pb::PeerAvailability p;
  p.set_peer_url(url);
  p.set_parent_url("tracker:8852");
  p.set_group("g1");
  p.set_parent_group("root");
  p.set_last_seen(lastSeen);
  tracker_pb::File* f = p.add_files();
  f->set_filename("repo/dir/a.bin");
  f->set_size(5000000);
  f->set_bitfield(std::string("\x03\x80", 2));
  f->set_checksum(std::string(32, '\x11'));
  f->set_package_type("Docker");
  f->set_finished(false);
  tracker_pb::File* g = p.add_files();
  g->set_filename("repo/b.bin");
  g->set_size(7);
  g->set_bitfield(std::string("\x01", 1));
  g->set_finished(true);
  return p;
}

TEST(ConvertSnapshotsTest, MessageToSnapshotAndBackLosesOnlyTheChecksum) {
  google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability> in;
  *in.Add() = Peer("10.0.0.1:8088", 1000000001);
  *in.Add() = Peer("10.0.0.2:8088", -1500000000);  // before the epoch
  *in.Add() = Peer("10.0.0.3:8088", 0);

  std::vector<PeerSnapshot> snaps = ConvertPeerAvailabilityToSnapshots(kCtx, in);
  ASSERT_EQ(snaps.size(), 3u);
  const PeerSnapshot& s = snaps[0];
  EXPECT_EQ(s.Url, "10.0.0.1:8088");
  EXPECT_EQ(s.ParentUrl, "tracker:8852");
  EXPECT_EQ(s.Group, "g1");
  EXPECT_EQ(s.ParentGroup, "root");
  EXPECT_EQ(s.LastSeen, std::chrono::sys_days{std::chrono::January / 1 / 1970} +
                            std::chrono::seconds(1) + std::chrono::nanoseconds(1));
  EXPECT_EQ(s.CacheMaxFiles, 0);
  EXPECT_EQ(s.CacheMaxBytes, 0);
  ASSERT_EQ(s.FileSnapshots.size(), 2u);
  EXPECT_EQ(s.FileSnapshots[0]->GetFilename(), "repo/dir/a.bin");
  EXPECT_EQ(s.FileSnapshots[0]->GetSize(), 5000000);
  EXPECT_EQ(s.FileSnapshots[0]->GetPackageType(), "Docker");
  EXPECT_FALSE(s.FileSnapshots[0]->IsFinished());
  EXPECT_EQ(s.FileSnapshots[0]->GetSizeDownloaded(), 3 * pieces::kPieceSize);
  EXPECT_EQ(snaps[1].Url, "10.0.0.2:8088");
  EXPECT_EQ(snaps[2].Url, "10.0.0.3:8088");

  // The snapshot is a value: changing the message afterwards leaves it alone.
  in.Mutable(0)->mutable_files(0)->set_bitfield(std::string("\xff\xff", 2));
  EXPECT_EQ(s.FileSnapshots[0]->GetSizeDownloaded(), 3 * pieces::kPieceSize);

  std::vector<tracker_pb::PeerAvailability> back = ConvertChildrenSnapshot(kCtx, snaps);
  ASSERT_EQ(back.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    tracker_pb::PeerAvailability want = Peer(snaps[i].Url, i == 0   ? 1000000001
                                                           : i == 1 ? -1500000000
                                                                    : 0);
    for (tracker_pb::File& f : *want.mutable_files()) f.clear_checksum();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back[i], want))
        << back[i].DebugString();
  }
}

TEST(ConvertSnapshotsTest, SnapshotToMessageAndBackLosesOnlyTheCacheLimits) {
  PeerSnapshot s;
  s.Url = "10.0.0.1:8088";
  s.ParentUrl = "10.0.0.9:8088";
  s.Group = "g2";
  s.ParentGroup = "g1";
  s.LastSeen = FromUnix(1700000000123456789);
  s.CacheMaxFiles = 100;
  s.CacheMaxBytes = 1048576;
  s.FileSnapshots.push_back(NewFileSnapshot("r/x", 9, false, {0x01}, ""));

  const std::vector<tracker_pb::PeerAvailability> messages = ConvertChildrenSnapshot(kCtx, {s});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].last_seen(), 1700000000123456789);
  const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability> wire(messages.begin(),
                                                                              messages.end());
  std::vector<PeerSnapshot> back = ConvertPeerAvailabilityToSnapshots(kCtx, wire);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Url, s.Url);
  EXPECT_EQ(back[0].ParentUrl, s.ParentUrl);
  EXPECT_EQ(back[0].Group, s.Group);
  EXPECT_EQ(back[0].ParentGroup, s.ParentGroup);
  EXPECT_EQ(back[0].LastSeen, s.LastSeen);
  EXPECT_EQ(back[0].CacheMaxFiles, 0);
  EXPECT_EQ(back[0].CacheMaxBytes, 0);
  ASSERT_EQ(back[0].FileSnapshots.size(), 1u);
  const FileSnapshot& f = *back[0].FileSnapshots[0];
  EXPECT_EQ(f.GetFilename(), "r/x");
  EXPECT_EQ(f.GetSize(), 9);
  EXPECT_FALSE(f.IsFinished());
  EXPECT_EQ(f.GetPackageType(), "");
  EXPECT_EQ(std::vector<uint8_t>(f.GetBitfield().begin(), f.GetBitfield().end()),
            std::vector<uint8_t>{0x01});
}

TEST(ConvertSnapshotsTest, EmptyListsBothWays) {
  EXPECT_TRUE(ConvertPeerAvailabilityToSnapshots(kCtx, {}).empty());
  EXPECT_TRUE(ConvertChildrenSnapshot(kCtx, {}).empty());
}

TEST(TimeUtilTest, FromUnixCountsNanosecondsFromTheEpochAndBack) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const TimePoint epoch{};
  struct Case {
    int64_t unix_nanos;
    TimePoint expected;
  };
  const Case cases[] = {
      {0, epoch},
      {1'000'000'001, epoch + seconds(1) + nanoseconds(1)},
      {-1, epoch - nanoseconds(1)},
      {-1'000'000'001, epoch - seconds(1) - nanoseconds(1)},
      {std::numeric_limits<int64_t>::max(), TimePoint::max()},
      {std::numeric_limits<int64_t>::min(), TimePoint::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_nanos);
    EXPECT_EQ(FromUnix(c.unix_nanos), c.expected);
    EXPECT_EQ(ToUnix(FromUnix(c.unix_nanos)), c.unix_nanos);
  }
  // The system clock's own reading of the epoch agrees.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                    FromUnix(1'000'000'001))),
            1);
}

}  // namespace
}  // namespace p2p::common::model::peer_tracking
