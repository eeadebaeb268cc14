// The arithmetic of peer selection, apart from the registry so that its tables are tested as
// they stand. Every function is pure and safe from any thread. Settings come from the
// configuration unchecked: a negative count counts as 0 and no product may overflow.
#pragma once

#include <cstdint>
#include <span>

#include <google/protobuf/repeated_ptr_field.h>

#include "commons/base/duration.h"
#include "p2p/common/protocols/peer_tracking.pb.h"

namespace p2p::tracker::service::peer {

// The slow-down starts when the peers in the window reach maximumPeersPerFile / this.
inline constexpr int64_t kRatioMaximumPeersToRange = 4;
// No sleep exceeds this many times the maximum sleep setting.
inline constexpr int64_t kRatioMaximumTimeToWait = 30;
// An excludeTrackersFactor that is no finite number counts as this.
inline constexpr double kDefaultExcludeTrackersFactor = 2.0;

// Whether a downloader holds enough of the file to be worth offering: at least
// min(absolute, percent × (bytes − 1) × 8 / 100) set bits, the last byte left out because it
// may hold fewer pieces. An empty bitfield is always enough.
bool HasEnoughPieces(std::span<const uint8_t> bitfield, int64_t percent, int64_t absolute);

// How many of `nodes` tracker nodes to offer beside `seeders` seeders and trackers:
// ⌊max(1, nodes × factor)⌋ − seeders, within [0, nodes].
int64_t TrackerSlots(int64_t nodes, double factor, int64_t seeders);

// Moves the SEEDER and TRACKER entries to the front, keeping their order; returns their number.
int64_t MoveSeedersToFirst(
    google::protobuf::RepeatedPtrField<com::tarvos::p2p::v1::tracker::PeerInfo>& peers);

// The slow-down's sleep for `count` peers in the window with a draw r in [0, maximum − minimum):
// r × ⌊log2 count⌋ + minimum, capped at kRatioMaximumTimeToWait × maximum.
commons::Duration SleepingTime(commons::Duration minimum, commons::Duration maximum, int64_t count,
                               uint64_t draw);

}  // namespace p2p::tracker::service::peer
