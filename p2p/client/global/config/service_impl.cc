#include "p2p/client/global/config/service_impl.h"

#include <exception>
#include <utility>

#include "commons/base/format.h"

namespace p2p::client::config {
namespace {

std::string ExtractedText(const ExtractedValue& value) {
  return std::visit([](const auto& v) { return commons::Sprintf("%v", v); }, value);
}

}  // namespace

ServicePtr NewService(const p2p::common::LoggerBearer& bearer, ClientConfigPtr config) {
  return std::make_shared<ServiceImpl>(bearer.GetLogger("config-service"), std::move(config));
}

p2p::common::config::CommonConfigSupplier NewCommonConfigSupplier(ServicePtr service) {
  return [service = std::move(service)]() -> p2p::common::config::CommonConfigPtr {
    return service->GetConfig();
  };
}

ServiceImpl::ServiceImpl(commons::log::LoggerPtr logger, ClientConfigPtr config)
    : logger_(std::move(logger)),
      loggerCtx_(commons::Context::Background()),
      currSnapshot_(std::make_shared<const Snapshot>(0, config)),
      staticConfig_(config->GetStaticConfig()) {}

ClientConfigPtr ServiceImpl::GetConfig() const { return GetSnapshot()->GetConfig(); }

SnapshotPtr ServiceImpl::GetSnapshot() const {
  std::lock_guard lock(snapshotMu_);
  return currSnapshot_;
}

void ServiceImpl::RegisterUpdateListener(std::string name, UpdateListener listener,
                                         std::vector<ValueExtractor> extractors) {
  {
    std::lock_guard lock(listenersMu_);
    if (listeners_.count(name) != 0) return;
    listeners_.emplace(name, std::make_shared<const NamedListener>(
                                 NamedListener{name, std::move(listener), std::move(extractors)}));
  }
  logger_->Debugfc(loggerCtx_, "Registered update listener for %s", name);
}

void ServiceImpl::Update(const commons::Context& ctx, int64_t revision,
                         DynamicConfigPtr dynamicPart) {
  std::lock_guard updateLock(updateMu_);
  logger_->Infofc(ctx, "Updated with peer configuration of revision %d", revision);
  SnapshotPtr old = GetSnapshot();
  auto updated = std::make_shared<const Snapshot>(
      revision, NewClientConfig(staticConfig_, std::move(dynamicPart)));
  {
    std::lock_guard lock(snapshotMu_);
    currSnapshot_ = updated;
  }

  // Copied, so that a registration from another task does not wait for the listeners.
  std::vector<NamedListenerPtr> wrappers;
  {
    std::lock_guard lock(listenersMu_);
    wrappers.reserve(listeners_.size());
    for (const auto& [name, wrapper] : listeners_) wrappers.push_back(wrapper);
  }
  for (const NamedListenerPtr& wrapper : wrappers) CallListener(*wrapper, old, updated);
}

void ServiceImpl::CallListener(const NamedListener& wrapper, const SnapshotPtr& old,
                               const SnapshotPtr& updated) {
  if (!wrapper.extractors.empty()) {
    std::string changes;
    for (const ValueExtractor& extract : wrapper.extractors) {
      ExtractedValue before = extract(*old->GetConfig());
      ExtractedValue after = extract(*updated->GetConfig());
      if (before == after) continue;
      changes += commons::Sprintf("%v -> %v; ", ExtractedText(before), ExtractedText(after));
    }
    if (changes.empty()) return;
    logger_->Infofc(loggerCtx_, "Updating %s using config of revision %d: %s", wrapper.name,
                    updated->GetRevision(), changes);
  }
  // A failing listener must neither end the updating task nor keep the others from running.
  try {
    wrapper.listener(old, updated);
  } catch (const std::exception& e) {
    logger_->Errorfc(loggerCtx_, "Update listener %s failed: %s", wrapper.name, e.what());
  }
}

commons::Status ServiceImpl::UpdateBytes(const commons::Context& ctx, int64_t revision,
                                         std::string_view bytes) {
  auto document = p2p::common::config::P2pFromYaml(bytes);
  if (!document) return commons::Unexpected(std::move(document).error());
  Update(
      ctx, revision,
      std::make_shared<const p2p::common::config::ClientConfigImpl>(std::move(document->P2P.Peer)));
  return {};
}

}  // namespace p2p::client::config
