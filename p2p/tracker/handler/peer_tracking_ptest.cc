// Peers against the tracker hosted by ferrant: registration, heartbeats, reports and tracker-node
// reports over gRPC with system tokens minted by platform-sim, and the peer list over REST.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/protocols/call_metadata.h"
#include "p2p/common/protocols/file_provider.grpc.pb.h"
#include "p2p/common/protocols/peer_tracking_client.h"
#include "p2p/common/protocols/tracker_peer_tracking.grpc.pb.h"
#include "p2p/tracker/handler/fake_peer_testutil.h"
#include "standins/testing/tracker_process_test.h"

namespace p2p::tracker::handler {
namespace {

namespace pb = com::tarvos::p2p::v1::tracker;
using p2p::tracker::handler::testing::FakePeer;
using nlohmann::json;
using standins::testing::TrackerNode;
using namespace std::chrono_literals;

pb::File ReportedFile(std::string name, std::string checksum) {
  pb::File f;
  f.set_filename(std::move(name));
  f.set_bitfield("\x07");
  f.set_size(3 * 2097152);
  f.set_checksum(std::move(checksum));
  return f;
}

class PeerTrackingProcessTest : public standins::testing::TrackerProcessTest {
 protected:
  void SetUp() override {
    TrackerProcessTest::SetUp();
    if (HasFatalFailure()) return;
    node_ = StartReadyNode();
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->WaitForTrackerLog("High availability leader elected"))
        << node_->TrackerLog();
  }

  std::shared_ptr<grpc::Channel> Channel(uint16_t port) const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                               grpc::InsecureChannelCredentials());
  }
  // A system token of "peer/<url>" for the tracker's audience, one hour long.
  std::string TokenFor(const std::string& url) const {
    auto minted = fixture_->platform().MintToken(
        {{"claims", {{"sub", "peer/" + url}, {"aud", {"tvmove@*"}}}}, {"expires_in", 3600}});
    EXPECT_TRUE(minted) << minted.error().message();
    return minted ? (*minted)["token"].get<std::string>() : "";
  }
  FakePeer Peer(const std::string& url, uint16_t port) const {
    return FakePeer(url, TokenFor(url), Channel(port));
  }
  // Registers, waiting for the new leader's configuration to be published.
  pb::RegisterPeerResponse Register(FakePeer& peer, std::vector<pb::File> files = {},
                                    std::string group = "", std::string parent = "") {
    pb::RegisterPeerResponse reply;
    grpc::Status status;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      reply.Clear();
      status = peer.Register(&reply, files, group, parent);
      if (status.ok() || status.error_message() != "no peer config was found") break;
    }
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  json Peers(std::string_view query = "") const {
    auto reply = Get(*node_, "/api/v3/p2p/tracker/peers" + std::string(query), AdminBearer());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    auto body = json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << reply.body;
    return body.is_object() ? body["peers"] : json();
  }
  // A download token for the path from depotry-sim.
  std::string DownloadToken(const std::string& path) const {
    auto reply =
        standins::testing::Fetch({.method = "POST",
                                  .url = fixture_->depotry().Url("/api/security/token/path"),
                                  .headers = {{"Authorization", fixture_->depotry().Bearer()},
                                              {"Content-Type", "application/json"}},
                                  .body = json{{"path", path}, {"expiresIn", 3600}}.dump()});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : reply.error().message());
    if (!reply || reply->status != 200) return "";
    return json::parse(reply->body)["token"].get<std::string>();
  }
  static const json* PeerIn(const json& peers, std::string_view id) {
    for (const auto& p : peers) {
      if (p["id"] == id) return &p;
    }
    return nullptr;
  }

  TrackerNode* node_ = nullptr;
};

TEST_F(PeerTrackingProcessTest, RegistrationHeartbeatsAndThePeerList) {
  FakePeer p1 = Peer("10.1.0.1:8088", node_->port());
  auto reg = Register(p1, {ReportedFile("repo/a.bin", "\xaa\xbb"), ReportedFile("repo/b.bin", "")});
  const int64_t revision = reg.peer_config().revision();
  EXPECT_GT(revision, 0);
  EXPECT_FALSE(reg.peer_config().bytes().empty());
  EXPECT_EQ(reg.topology().trackers_size(), 0);

  json peers = Peers();
  ASSERT_EQ(peers.size(), 1u) << peers.dump();
  EXPECT_EQ(peers[0]["id"], p1.url());
  EXPECT_EQ(peers[0]["parent_id"], "");
  EXPECT_EQ(peers[0]["status"], 3);
  EXPECT_EQ(peers[0]["group"], "default-group");
  EXPECT_EQ(peers[0]["parent_group"], "default-group");
  EXPECT_EQ(peers[0]["state"], 0);
  EXPECT_EQ(peers[0]["cache"]["used_files"], 1);
  EXPECT_EQ(peers[0]["cache"]["used_bytes"], 3 * 2097152);
  EXPECT_EQ(peers[0]["cache"]["max_files"], 50);
  EXPECT_EQ(peers[0]["cache"]["max_bytes"], int64_t{51200} * 1048576);
  const auto lastSeen = peers[0]["last_seen"].get<int64_t>();
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(nowMs - lastSeen, 60000);

  // Heartbeats over the loopback listener: the configuration unless the revisions agree.
  FakePeer p1Local = Peer(p1.url(), node_->internal_port());
  struct Case {
    int64_t peerRevision;
    bool sent;
  };
  for (const Case& c :
       {Case{revision - 1, true}, Case{revision, false}, Case{revision + 1, true}}) {
    pb::PeerAvailableResponse reply;
    auto status = p1Local.Heartbeat(&reply, c.peerRevision);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.has_peer_config(), c.sent) << c.peerRevision;
    if (c.sent) {
      EXPECT_EQ(reply.peer_config().revision(), revision);
    }
    ASSERT_EQ(reply.peers_availability_size(), 1);
    EXPECT_EQ(reply.peers_availability(0).peer_url(), p1.url());
  }
  EXPECT_TRUE(node_->WaitForTrackerLog(commons::Sprintf(
      "Peer %s has revision %d > %d! Sending current config..", p1.url(), revision + 1, revision)));

  // Refusals reach the peer as UNKNOWN with their text.
  pb::PeerAvailableResponse ignored;
  FakePeer stranger = Peer("10.1.0.9:8088", node_->port());
  auto status = stranger.Heartbeat(&ignored, revision);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "peer isn't recognized");
  FakePeer impostor(p1.url(), TokenFor("10.1.0.2:8088"), Channel(node_->port()));
  status = impostor.Heartbeat(&ignored, revision);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "token peer url: 10.1.0.2:8088, request peer url: " + p1.url());

  // Unavailable: out of the alive-only list, status 2 in the full one, back with a heartbeat.
  FakePeer p2 = Peer("10.1.0.2:8088", node_->port());
  Register(p2);
  ASSERT_TRUE(p1.Unavailable().ok());
  peers = Peers("?alive_only=true");
  ASSERT_EQ(peers.size(), 1u) << peers.dump();
  EXPECT_EQ(peers[0]["id"], p2.url());
  EXPECT_EQ(Peers("?alive_only=True").size(), 2u);
  peers = Peers();
  ASSERT_NE(PeerIn(peers, p1.url()), nullptr);
  EXPECT_EQ((*PeerIn(peers, p1.url()))["status"], 2);
  ASSERT_TRUE(p1.Heartbeat(&ignored, revision).ok());
  EXPECT_EQ(Peers("?alive_only=true").size(), 2u);
}

TEST_F(PeerTrackingProcessTest, GroupsReportsAndTrackerNodes) {
  // The one-group path, then a cycle of two groups and a group naming itself.
  FakePeer a1 = Peer("10.2.0.1:8088", node_->port());
  FakePeer b1 = Peer("10.2.0.2:8088", node_->port());
  Register(a1, {}, "A", "");
  auto reg = Register(b1, {}, "B", "A");
  ASSERT_EQ(reg.topology().trackers_size(), 1);
  EXPECT_EQ(reg.topology().trackers(0).group_name(), "A");
  ASSERT_EQ(reg.topology().trackers(0).urls_size(), 1);
  EXPECT_EQ(reg.topology().trackers(0).urls(0), a1.url());

  FakePeer x1 = Peer("10.2.0.3:8088", node_->port());
  FakePeer y1 = Peer("10.2.0.4:8088", node_->port());
  FakePeer z1 = Peer("10.2.0.5:8088", node_->port());
  Register(x1, {}, "X", "Y");
  reg = Register(y1, {}, "Y", "X");
  EXPECT_EQ(reg.topology().trackers_size(), 2);
  reg = Register(z1, {}, "Z", "Z");
  EXPECT_EQ(reg.topology().trackers_size(), 1);
  EXPECT_EQ(Peers().size(), 5u);

  // Reports: pieces 0 and 9 make 0x01 0x02 on one sanitised path; refused numbers change nothing.
  ASSERT_TRUE(a1.Piece("dir//file x.bin", 0).ok());
  ASSERT_TRUE(a1.Piece("dir/file-x.bin", 9).ok());
  for (int32_t piece : {-1, 2147483647}) {
    auto status = a1.Piece("dir/file-x.bin", piece);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << piece;
  }
  pb::PeerAvailableResponse beat;
  ASSERT_TRUE(a1.Heartbeat(&beat, 0).ok());
  bool seen = false;
  for (const auto& p : beat.peers_availability()) {
    if (p.peer_url() != a1.url()) continue;
    ASSERT_EQ(p.files_size(), 1);
    EXPECT_EQ(p.files(0).filename(), "dir/file-x.bin");
    EXPECT_EQ(p.files(0).bitfield(), std::string("\x01\x02", 2));
    EXPECT_EQ(p.files(0).package_type(), "Generic");
    EXPECT_FALSE(p.files(0).finished());
    seen = true;
  }
  EXPECT_TRUE(seen);
  ASSERT_TRUE(a1.File("dir/file-x.bin", "\xff", 4 * 2097152).ok());
  ASSERT_TRUE(a1.Deleted("dir/file-x.bin").ok());
  // An unregistered peer's reports answer empty and store nothing.
  FakePeer ghost = Peer("10.2.0.99:8088", node_->port());
  EXPECT_TRUE(ghost.Piece("a", 0).ok());
  EXPECT_EQ(Peers().size(), 5u);

  // Tracker nodes: new, then known with another address.
  FakePeer nodeB = Peer("10.9.0.2:8852", node_->port());
  ASSERT_TRUE(nodeB.TrackerNode("n2").ok());
  FakePeer nodeBMoved = Peer("10.9.0.7:8852", node_->internal_port());
  ASSERT_TRUE(nodeBMoved.TrackerNode("n2").ok());
  EXPECT_TRUE(node_->WaitForTrackerLog("Create new metadata for tracker peer: 10.9.0.2:8852, n2"));
  EXPECT_EQ(node_->TrackerLog().find("Create new metadata for tracker peer: 10.9.0.7:8852"),
            std::string::npos);
}

TEST_F(PeerTrackingProcessTest, PeerSelectionListsHoldersAndOffersThisNodeForDepotryFiles) {
  FakePeer holder = Peer("10.3.0.1:8088", node_->port());
  FakePeer asker = Peer("10.3.0.2:8088", node_->port());
  Register(holder);
  Register(asker);

  // Pieces of a path that only peers hold: a downloader with its bitfield, then a seeder.
  const std::string peerPath = "repo/only-peers.bin";
  const std::string peerToken = DownloadToken(peerPath);
  ASSERT_TRUE(holder.Piece(peerPath, 0).ok());
  ASSERT_TRUE(holder.Piece(peerPath, 1).ok());
  pb::GetPeersInfoResponse info;
  auto status = asker.PeersInfo(&info, peerPath, peerToken);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(info.peers_size(), 1);
  EXPECT_EQ(info.peers(0).client_url(), holder.url());
  EXPECT_EQ(info.peers(0).peer_type(), pb::PeerInfo::DOWNLOADER);
  EXPECT_EQ(info.peers(0).bitfield(), std::string("\x03", 1));
  ASSERT_TRUE(holder.File(peerPath, "\x03", 3 * 1048576).ok());
  pb::GetMorePeersResponse more;
  status = asker.MorePeers(&more, peerPath, peerToken);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(more.peers_size(), 1);
  EXPECT_EQ(more.peers(0).peer_type(), pb::PeerInfo::SEEDER);

  // A path that only Depotry holds: this node as the one TRACKER entry.
  const std::string depotryPath = "libs/app/selected.bin";
  const std::string content(3 * 1048576 + 5, 'z');
  auto sha = fixture_->depotry().PutBlob(depotryPath, content);
  ASSERT_TRUE(sha) << sha.error().message();
  const std::string token = DownloadToken(depotryPath);
  info.Clear();
  status = asker.PeersInfo(&info, depotryPath, token);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(info.peers_size(), 1);
  const pb::PeerInfo& tracker = info.peers(0);
  EXPECT_EQ(tracker.peer_type(), pb::PeerInfo::TRACKER);
  EXPECT_EQ(tracker.client_url(), node_->self_address());
  EXPECT_EQ(tracker.peer_id(), node_->self_address() + "@" + node_->node_id());
  auto full =
      p2p::common::pieces::FullBitfieldForSize(static_cast<int64_t>(content.size()), 1 << 20);
  ASSERT_TRUE(full);
  EXPECT_EQ(tracker.bitfield(), std::string(full->begin(), full->end()));
  EXPECT_EQ(commons::crypto::primitives::HexEncode(info.checksum()), *sha);
  EXPECT_EQ(info.size(), static_cast<int64_t>(content.size()));

  // The entry serves pieces under the same download token.
  auto provider = com::tarvos::p2p::v1::client::ProviderResource::NewStub(
      grpc::CreateChannel(tracker.client_url(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext pieceCall;
  pieceCall.set_deadline(std::chrono::system_clock::now() + 60s);
  pieceCall.AddMetadata(std::string(p2p::common::protocols::kUserAuthKey), token);
  com::tarvos::p2p::v1::client::GetPieceRequest pieceReq;
  pieceReq.set_filename(depotryPath);
  pieceReq.set_piecenumber(1);
  auto reader = provider->GetPiece(&pieceCall, pieceReq);
  std::string bytes;
  com::tarvos::p2p::v1::client::GetPieceResponse chunk;
  while (reader->Read(&chunk)) bytes += chunk.data();
  status = reader->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(bytes, content.substr(2097152));

  // Another checksum in the request: no TRACKER entry.
  info.Clear();
  status = asker.PeersInfo(&info, depotryPath, token, std::string(32, '\x01'));
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(info.peers_size(), 0);

  // Refusals, with their texts.
  FakePeer stranger = Peer("10.3.0.9:8088", node_->port());
  status = stranger.PeersInfo(&info, depotryPath, token);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "peer " + stranger.url() + " did not register on this tracker");
  status = asker.PeersInfo(&info, depotryPath, peerToken);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(),
            commons::Sprintf("token path checksum:  %s, request path checksum: %s",
                             commons::crypto::primitives::Sha1Hex(peerPath),
                             commons::crypto::primitives::Sha1Hex(depotryPath)));
}

}  // namespace
}  // namespace p2p::tracker::handler
