// The configuration service behind service.h.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "p2p/client/global/config/service.h"

namespace p2p::client::config {

class ServiceImpl final : public Service {
 public:
  ServiceImpl(commons::log::LoggerPtr logger, ClientConfigPtr config);

  ClientConfigPtr GetConfig() const override;
  SnapshotPtr GetSnapshot() const override;
  void RegisterUpdateListener(std::string name, UpdateListener listener,
                              std::vector<ValueExtractor> extractors) override;
  void Update(const commons::Context& ctx, int64_t revision, DynamicConfigPtr dynamicPart) override;
  commons::Status UpdateBytes(const commons::Context& ctx, int64_t revision,
                              std::string_view bytes) override;

 private:
  struct NamedListener {
    std::string name;
    UpdateListener listener;
    std::vector<ValueExtractor> extractors;
  };
  using NamedListenerPtr = std::shared_ptr<const NamedListener>;

  void CallListener(const NamedListener& wrapper, const SnapshotPtr& old,
                    const SnapshotPtr& updated);

  const commons::log::LoggerPtr logger_;
  // Never ends: listener lines belong to the service, not to the caller of Update.
  const commons::Context loggerCtx_;
  std::mutex listenersMu_;
  std::map<std::string, NamedListenerPtr> listeners_;
  // The current snapshot. GCC 12's std::atomic<std::shared_ptr> releases its lock bit with
  // relaxed order in load(), so a reader's pointer read may drift past a writer's swap (and
  // ThreadSanitizer reports it); a mutex held only to copy the pointer costs about what the
  // copy's own reference count increment costs.
  mutable std::mutex snapshotMu_;
  SnapshotPtr currSnapshot_;
  const static_config::ClientConfigPtr staticConfig_;
  // One update at a time, from publishing the snapshot to the last listener.
  std::mutex updateMu_;
};

}  // namespace p2p::client::config
