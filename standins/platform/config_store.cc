#include "standins/platform/config_store.h"

#include <cstdint>

#include "commons/base/format.h"

namespace standins::platform {

ConfigRecord ConfigStore::Get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return ConfigRecord{.key = std::string(key)};
  return it->second;
}

commons::Status ConfigStore::Set(const ConfigRecord& record) {
  std::lock_guard lock(mu_);
  auto it = records_.find(record.key);
  const int64_t stored = it == records_.end() ? 0 : it->second.revision;
  if (stored == INT64_MAX || record.revision != stored + 1) {
    return commons::Unexpected(commons::Errorf(
        commons::kinds::kFailedPrecondition,
        "revision %d of %q does not follow the stored revision %d", record.revision, record.key,
        stored));
  }
  records_[record.key] = record;
  PublishLocked(ConfigEvent{ConfigEvent::kUpdate, record});
  return {};
}

void ConfigStore::Seed(const ConfigRecord& record, bool with_event) {
  std::lock_guard lock(mu_);
  records_[record.key] = record;
  if (with_event) PublishLocked(ConfigEvent{ConfigEvent::kUpdate, record});
}

void ConfigStore::Announce(ConfigEvent::Type type) {
  std::lock_guard lock(mu_);
  PublishLocked(ConfigEvent{type, std::nullopt});
}

void ConfigStore::PublishLocked(ConfigEvent event) {
  hub_.Publish(std::make_shared<const ConfigEvent>(std::move(event)));
}

}  // namespace standins::platform
