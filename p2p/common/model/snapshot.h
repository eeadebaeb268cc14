// What a tracker knows of one peer at one moment: its addresses, its place in the group tree, when
// it was last seen and, per file, which pieces it holds.
//
// Snapshots are values. Once built, neither a PeerSnapshot nor a FileSnapshot changes (their
// bitfields included), so they are shared freely between tasks; a tracker copies its live entries
// into new snapshots instead of handing the entries out. The conversions to and from the tracker
// protocol's PeerAvailability are in snapshot_convert.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "p2p/common/packagetype/packagetype.h"

namespace p2p::common::model::peer_tracking {

// The points in time of the tracker protocol, whose timestamps count Unix nanoseconds.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant that many nanoseconds after 1970-01-01 00:00:00 UTC (before it when negative).
inline TimePoint FromUnix(int64_t nanoseconds) {
  return TimePoint(std::chrono::nanoseconds(nanoseconds));
}

// The count FromUnix was given.
inline int64_t ToUnix(TimePoint t) { return t.time_since_epoch().count(); }

// One file of a peer. Implementations return the same values on every call.
class FileSnapshot {
 public:
  virtual ~FileSnapshot() = default;

  // The piece bitfield; valid as long as the snapshot.
  virtual std::span<const uint8_t> GetBitfield() const = 0;
  // The path relative to the peer's watch folder.
  virtual const std::string& GetFilename() const = 0;
  // Empty when no piece report named one.
  virtual const packagetype::PackageType& GetPackageType() const = 0;
  virtual int64_t GetSize() const = 0;
  virtual int64_t GetSizeDownloaded() const = 0;
  virtual bool IsFinished() const = 0;
};

using FileSnapshotPtr = std::shared_ptr<const FileSnapshot>;

struct PeerSnapshot {
  std::string Url{};  // the peer's own gRPC address: its identity
  std::string ParentUrl{};
  std::string Group{};
  std::string ParentGroup{};
  TimePoint LastSeen{};
  // The cache limits of the managed configuration; 0 in snapshots that came over the protocol
  // and in those a tracker keeps for its upward report.
  int64_t CacheMaxFiles = 0;
  int64_t CacheMaxBytes = 0;
  std::vector<FileSnapshotPtr> FileSnapshots{};  // one per file name
};

FileSnapshotPtr NewFileSnapshot(std::string filename, int64_t size, bool finished,
                                std::vector<uint8_t> bitfield,
                                packagetype::PackageType packageType);

// The size when the file is finished, otherwise the held pieces at 2 MiB each: a held last piece
// counts whole, so an unfinished file can report more than its size.
int64_t GetSizeDownloaded(const FileSnapshot& snapshot);

}  // namespace p2p::common::model::peer_tracking
