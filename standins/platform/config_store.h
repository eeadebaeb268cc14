// The platform configuration store: one JSON text and one revision per key, kept in memory, with
// compare-and-set writes and a change stream.
//
// A write is accepted when its revision is the stored revision plus one (0 for a key never
// written). The check, the write and the queuing of its UPDATE event to every open stream are one
// step under one lock, so streams see writes in commit order; a refused write changes nothing and
// sends nothing.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "standins/platform/stream_hub.h"

namespace standins::platform {

struct ConfigRecord {
  std::string key{};
  std::string config{};  // JSON text; empty: no value
  int64_t revision = 0;
  bool is_secret = false;
};

// One change event; the numbers are ConfigUpdateType's.
struct ConfigEvent {
  enum Type { kUnspecified = 0, kUpdate = 1, kFullInvalidation = 2, kKeepAlive = 3 };
  Type type = kUnspecified;
  std::optional<ConfigRecord> record;  // UPDATE only
};

using ConfigHub = StreamHub<ConfigEvent>;

class ConfigStore {
 public:
  explicit ConfigStore(ConfigHub& hub) : hub_(hub) {}

  // The record, or an empty one at revision 0.
  ConfigRecord Get(std::string_view key) const;

  // Compare-and-set: an error of kind kFailedPrecondition naming both revisions when
  // `record.revision` is not the stored revision plus one.
  commons::Status Set(const ConfigRecord& record);

  // Puts a record at any revision (test set-up), with or without an UPDATE event.
  void Seed(const ConfigRecord& record, bool with_event);

  // An event without a record (FULL_INVALIDATION, KEEP_ALIVE), in order with the writes.
  void Announce(ConfigEvent::Type type);

 private:
  void PublishLocked(ConfigEvent event);

  ConfigHub& hub_;
  mutable std::mutex mu_;
  std::map<std::string, ConfigRecord, std::less<>> records_;
};

}  // namespace standins::platform
