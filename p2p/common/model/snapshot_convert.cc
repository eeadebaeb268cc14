#include "p2p/common/model/snapshot_convert.h"

#include <string>

namespace p2p::common::model::peer_tracking {

std::vector<PeerSnapshot> ConvertPeerAvailabilityToSnapshots(
    const commons::Context& /*ctx*/,
    const google::protobuf::RepeatedPtrField<tracker_pb::PeerAvailability>& peers) {
  std::vector<PeerSnapshot> out;
  out.reserve(peers.size());
  for (const tracker_pb::PeerAvailability& peer : peers) {
    PeerSnapshot& s = out.emplace_back();
    s.Url = peer.peer_url();
    s.ParentUrl = peer.parent_url();
    s.Group = peer.group();
    s.ParentGroup = peer.parent_group();
    s.LastSeen = FromUnix(peer.last_seen());
    s.FileSnapshots.reserve(peer.files_size());
    for (const tracker_pb::File& file : peer.files()) {
      const std::string& bits = file.bitfield();
      s.FileSnapshots.push_back(NewFileSnapshot(file.filename(), file.size(), file.finished(),
                                                std::vector<uint8_t>(bits.begin(), bits.end()),
                                                file.package_type()));
    }
  }
  return out;
}

std::vector<tracker_pb::PeerAvailability> ConvertChildrenSnapshot(
    const commons::Context& /*ctx*/, const std::vector<PeerSnapshot>& snapshots) {
  std::vector<tracker_pb::PeerAvailability> out;
  out.reserve(snapshots.size());
  for (const PeerSnapshot& s : snapshots) {
    tracker_pb::PeerAvailability& peer = out.emplace_back();
    peer.set_peer_url(s.Url);
    peer.set_parent_url(s.ParentUrl);
    peer.set_group(s.Group);
    peer.set_parent_group(s.ParentGroup);
    peer.set_last_seen(ToUnix(s.LastSeen));
    for (const FileSnapshotPtr& fs : s.FileSnapshots) {
      if (fs == nullptr) continue;
      tracker_pb::File* file = peer.add_files();
      file->set_filename(fs->GetFilename());
      file->set_size(fs->GetSize());
      const std::span<const uint8_t> bits = fs->GetBitfield();
      file->set_bitfield(std::string(bits.begin(), bits.end()));
      file->set_finished(fs->IsFinished());
      file->set_package_type(fs->GetPackageType());
    }
  }
  return out;
}

}  // namespace p2p::common::model::peer_tracking
