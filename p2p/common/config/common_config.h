// The settings that the shared library's components read, through one interface that the tracker
// (its static configuration) and the peer (its configuration service, four operations of which
// come from the managed peer configuration) implement.
//
// Contract for every implementation:
// - every operation is cheap enough to be called on each request;
// - values come already defaulted: integers and durations hold their defaults, texts are never
//   absent (empty when unset and without a default), and the four log-file records are always
//   there (their own defaults are applied by the logging set-up);
// - every operation is safe from any thread; where an implementation swaps its values at run
//   time, a reader sees either the old or the new value of each operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/base/duration.h"
#include "p2p/common/logging/logging.h"

namespace p2p::common::config {

// LogConfig's five operations (log level and the four log files) with the same meaning.
class CommonConfig : public LogConfig {
 public:
  // Depotry's base URL: scheme, host and path.
  virtual std::string GetDepotryUrl() const = 0;
  // "<scheme>://<host[:port]>" of that URL: the base of every request target.
  virtual std::string GetDepotryUrlCore() const = 0;
  // The URL's request target ("/" when it has no path): the prefix of the REST paths.
  virtual std::string GetDepotryUrlExtension() const = 0;
  // Connections per host of the tracker's HTTP clients.
  virtual int64_t GetHttpClientMaxConnections() const = 0;
  // The peer network's join key in hexadecimal; empty when not configured.
  virtual std::string GetJoinKey() const = 0;
  // Piece requests served at once.
  virtual int64_t GetMaximumPeersToServe() const = 0;
  // How long a peer may stay silent before it counts as unavailable.
  virtual commons::Duration GetMinimumPeerUnavailableLeeway() const = 0;
  // The group above this node's own group.
  virtual std::string GetParentGroup() const = 0;
  // This node's own group.
  virtual std::string GetSelfGroup() const = 0;
  // Bytes per sub-piece of a streamed piece.
  virtual int64_t GetSubpieceSize() const = 0;
  // Kilobytes per second for serving pieces; 0 or less for no limit.
  virtual int64_t GetUploadRateLimit() const = 0;
  // How long piece serving waits for one sub-piece to be taken by a caller that has stopped
  // reading before it ends the call and frees the serving slot.
  virtual commons::Duration GetSubpieceWriteTimeout() const { return kDefaultSubpieceWriteTimeout; }

  static constexpr commons::Duration kDefaultSubpieceWriteTimeout = std::chrono::seconds(60);
};
using CommonConfigPtr = std::shared_ptr<const CommonConfig>;

// The configuration in force now. Piece serving asks it on every request, so that a new managed
// configuration takes effect with the next one. Safe from any thread; never returns null.
using CommonConfigSupplier = std::function<CommonConfigPtr()>;

}  // namespace p2p::common::config
