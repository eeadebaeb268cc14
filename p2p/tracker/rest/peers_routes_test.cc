#include "p2p/tracker/rest/peers_routes.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "p2p/tracker/config/tracker_config_impl.h"
#include "p2p/tracker/service/peer/peer_testutil.h"

namespace p2p::tracker::rest {
namespace {

using namespace std::chrono_literals;
using p2p::common::model::peer_tracking::NewFileSnapshot;
using p2p::common::model::peer_tracking::PeerSnapshot;
using p2p::common::model::peer_tracking::TimePoint;

TEST(PeersRoute, CalculatePeersBuildsOneEntryPerSnapshot) {
  p2p::tracker::config::TrackerConfigImpl config;  // leeway 30 s
  p2p::tracker::service::peer::testing::RecordingDistribution distribution;
  const TimePoint now = TimePoint(1700000000123456789ns);

  PeerSnapshot p1{"p1", "parent:1", "G", "P", now - 30s, 7, 3 * 1048576, {}};
  p1.FileSnapshots.push_back(NewFileSnapshot("done", 5000000, true, {0x07}, "Generic"));
  p1.FileSnapshots.push_back(NewFileSnapshot("half", 9000000, false, {0x05}, ""));
  PeerSnapshot p2{"p2", "", "default-group", "default-group", now - 30s - 1ns, 0, 0, {}};

  auto peers = CalculatePeers({p1, p2}, config, distribution, "rb:1", now);
  EXPECT_EQ(peers.dump(),
            R"([{"id":"p1","parent_id":"parent:1","status":3,"last_seen":1699999970123,)"
            R"("cache":{"used_files":2,"max_files":7,"used_bytes":9194304,"max_bytes":3145728},)"
            R"("group":"G","parent_group":"P","state":3},)"
            R"({"id":"p2","parent_id":"","status":2,"last_seen":1699999970123,)"
            R"("cache":{"used_files":0,"max_files":0,"used_bytes":0,"max_bytes":0},)"
            R"("group":"default-group","parent_group":"default-group","state":0}])");
  EXPECT_EQ(CalculatePeers({}, config, distribution, "", now).dump(), "[]");
}

}  // namespace
}  // namespace p2p::tracker::rest
