// The managed peer configuration of the tracker cluster: one document with a revision, kept in
// the platform configuration store under "p2p_client_config", loaded by the node that becomes
// leader and published as a snapshot that the peer registry ships to peers and the REST API
// reads and replaces.
//
//   auto peerConfig = NewService(ctx, bearer, config, store, files, home, haService,
//                                UnixMillisRevision, DefaultClientConfigValidator());
//   auto snap = peerConfig->GetSnapshot();            // "no peer config was found" on followers
//   if (snap && (*snap)->GetRevision() != peerRevision) send((*snap)->ConfigBytes);
//
// On leadership the service loads the document in a task of its own, under bounded retries: an
// imported bootstrap file wins (the stored document is first copied to a backup file), else the
// stored document, else a default one (revision 1, schema "1.0.0", every key at its default;
// published, never stored). A validation error of the loaded document, or running out of
// attempts, is logged at panic level and ends the process; losing leadership meanwhile ends the
// retries. On becoming a follower the snapshot is emptied and the bootstrap file moved aside.
//
// Errors: a validator's error is returned unchanged (its kind is kValidationError); the
// store's refusal of a write based on an old revision is returned and not retried.
//
// Thread safety: every operation may be called from any task. The snapshot is one immutable
// value replaced whole: a reader copies one pointer (under a lock held for that copy only) and
// never sees half of one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "access/client/platform_config/platform_config_service.h"
#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/sysenv/home/home.h"
#include "commons/utils/jobutil/retry.h"
#include "p2p/common/config/client_config.h"
#include "p2p/common/logging/logging.h"
#include "p2p/tracker/client/config/file/file_service.h"
#include "p2p/tracker/config/tracker_config.h"
#include "p2p/tracker/service/ha/ha_service.h"

namespace p2p::tracker::client::config {

inline constexpr std::string_view kClientConfigKey = "p2p_client_config";
inline constexpr std::string_view kNoPeerConfigMessage = "no peer config was found";

// The record under "p2p_client_config", as JSON {"Revision": <int64>, "ConfigMetaBytes":
// "<standard padded base64 of the document's YAML>"}.
struct ClientConfigData {
  int64_t Revision = 0;
  std::string ConfigMetaBytes;  // the YAML text of the whole document; empty: none
  bool operator==(const ClientConfigData&) const = default;
};

// What is published: the document and the YAML of its "p2p" part as peers receive it.
struct Snapshot {
  std::shared_ptr<const p2p::common::config::ClientConfigMetaImpl> ConfigMeta;  // never null
  std::string ConfigBytes;

  int64_t GetRevision() const { return ConfigMeta->GetRevision(); }
  // The settings of the document, sharing the snapshot.
  static std::shared_ptr<const p2p::common::config::ClientConfig> ConfigOf(
      const std::shared_ptr<const Snapshot>& snapshot) {
    return {snapshot, &snapshot->ConfigMeta->Config.P2P.Peer};
  }
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

class Service {
 public:
  virtual ~Service() = default;
  // The published document's settings, or GetSnapshot's error.
  virtual commons::Result<std::shared_ptr<const p2p::common::config::ClientConfig>> GetConfig()
      const = 0;
  // The published snapshot, or the error "no peer config was found" (kinds::kNotFound).
  virtual commons::Result<SnapshotPtr> GetSnapshot() const = 0;
  // The leader's load (bootstrap file, else stored, else default) and its publication.
  virtual commons::Status LoadInitial(const commons::Context& ctx) = 0;
  // Validates, stores under a new revision (no backup) and publishes. A failed validation or
  // write leaves the store and the snapshot as they were.
  virtual commons::Status Save(const commons::Context& ctx,
                               const p2p::common::config::P2p& config) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The previous revision in, the new one out.
using RevisionFunc = std::function<int64_t(int64_t previous)>;
// The start-up's: the current time in Unix milliseconds, whatever came before.
int64_t UnixMillisRevision(int64_t previous);

struct ServiceOptions {
  // The pauses between load attempts.
  commons::jobutil::Sleeper sleep = commons::jobutil::SleepOnSteadyClock;
  // Runs the leader's load task body; the start-up gives one that ends the process on a panic
  // line (application::ExitOnPanic). Empty: the body runs as it is, and a panic that escapes it
  // terminates the process.
  std::function<void(const std::function<void()>&)> guard;
};

// Logger "peer-config-service". Registers the record's factory with `store`, then the leader and
// follower reactions with `haService` (none when it is null: a lean tracker that only saves).
// `home` is kept for the service's life; `validator` must outlive the service.
ServicePtr NewService(const commons::Context& ctx, const p2p::common::LoggerBearer& bearer,
                      p2p::tracker::config::TrackerConfigPtr trackerConfig,
                      access_client::platform_config::PlatformConfigServicePtr store,
                      file::ServicePtr files, commons::home::TarvosServiceHomePtr home,
                      p2p::tracker::service::ha::HaServicePtr haService, RevisionFunc revisionFunc,
                      const p2p::common::config::ClientConfigValidator& validator,
                      ServiceOptions options = {});

}  // namespace p2p::tracker::client::config
