// The configuration service: the one place every component of the peer reads its settings from.
//
// It holds the current configuration as an immutable Snapshot {revision, composite
// configuration}. The tracker's managed configuration replaces the snapshot as a whole (Update,
// UpdateBytes); named update listeners then follow the values they watch.
//
//   ServicePtr service = NewService(*bearer, NewClientConfig(staticPart, provisional));
//   int64_t workers = service->GetConfig()->GetNumberOfDownloadFromPeerWorkers();
//   service->RegisterUpdateListener("fileUploadRateLimit", onChange,
//       {[](const ClientConfig& c) -> ExtractedValue { return c.GetUploadRateLimit(); }});
//
// Read settings at the moment of use. A component that needs several values that belong
// together takes one ClientConfig (or one Snapshot) and reads them all from it; two GetConfig
// calls may see different snapshots.
//
// Threads: every operation is safe from any thread. GetConfig and GetSnapshot copy one pointer
// under a lock held for nothing else, and never wait for an update or a listener. Update calls are
// serialised, so every listener sees old/new pairs that really followed each other. Listeners run
// synchronously in the task that called Update, one after another in no fixed order: a slow
// listener delays that caller, and a listener must not call Update or UpdateBytes (it would wait
// for itself). Registration may happen at any time, also while an update runs; the first
// registration under a name stays, later ones under that name are dropped silently. There is no
// removal.
//
// Nothing here checks a managed value; the composite reads impossible counts as their defaults
// (client_config.h). A lower revision than the current one is applied like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/client_config.h"
#include "p2p/common/config/common_config.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::config {

// One configuration in force, from one revision of the managed configuration (0 before any).
class Snapshot {
 public:
  Snapshot(int64_t revision, ClientConfigPtr config)
      : revision_(revision), config_(std::move(config)) {}

  int64_t GetRevision() const { return revision_; }
  const ClientConfigPtr& GetConfig() const { return config_; }

 private:
  const int64_t revision_;
  const ClientConfigPtr config_;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Called with the snapshot that was current and the one that replaced it.
using UpdateListener = std::function<void(const SnapshotPtr& old, const SnapshotPtr& updated)>;

// A plain value to compare between two configurations; its kind counts too.
using ExtractedValue = std::variant<bool, int64_t, double, std::string, commons::Duration>;
using ValueExtractor = std::function<ExtractedValue(const ClientConfig&)>;

class Service {
 public:
  virtual ~Service() = default;

  // The composite configuration of the current snapshot; never null.
  virtual ClientConfigPtr GetConfig() const = 0;
  // The current snapshot; never null.
  virtual SnapshotPtr GetSnapshot() const = 0;

  // Registers `listener` under `name`. Without extractors it is called on every update; with
  // them, only when at least one extracted value differs between the old and the new
  // configuration, after an info line that names the listener, the revision and each change
  // as "<old> -> <new>; ".
  virtual void RegisterUpdateListener(std::string name, UpdateListener listener,
                                      std::vector<ValueExtractor> extractors = {}) = 0;

  // Publishes a snapshot of `revision` over the service's static part and `dynamicPart` (null:
  // an empty managed document), then calls the listeners.
  virtual void Update(const commons::Context& ctx, int64_t revision,
                      DynamicConfigPtr dynamicPart) = 0;

  // Reads the managed document's bytes (top key "p2p", keys matched ignoring case, unknown keys
  // ignored) and applies them with Update. A value that does not convert is returned as the
  // decoder's error, and then nothing changes.
  virtual commons::Status UpdateBytes(const commons::Context& ctx, int64_t revision,
                                      std::string_view bytes) = 0;
};
// Shared by the components that read it and by the suppliers made from it.
using ServicePtr = std::shared_ptr<Service>;

// The service, its first snapshot revision 0 over `config`, whose static part every later
// snapshot shares. It logs through the bearer's logger "config-service". `config` must not be
// null.
ServicePtr NewService(const p2p::common::LoggerBearer& bearer, ClientConfigPtr config);

// The shared library's supplier over the service: the current snapshot's composite, on every
// call. Keeps the service alive.
p2p::common::config::CommonConfigSupplier NewCommonConfigSupplier(ServicePtr service);

}  // namespace p2p::client::config
