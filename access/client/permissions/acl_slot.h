// Where an access client keeps its ACL: created by the first GetOrCreate under one process-wide
// lock (so concurrent first callers build one ACL and start one subscriber), then read without
// the lock.
//
//   AclPtr GetOrCreateAcl() { return acl_.GetOrCreate([&] { return initAcl(); }); }
//
// Thread safety: every operation may be called from any task. `init` runs under the process-wide
// lock and must not call GetOrCreate of any slot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "access/client/permissions/acl.h"

namespace access_client::permissions {

// The process-wide lock of ACL creation.
inline std::mutex& AclMux() {
  static std::mutex mu;
  return mu;
}

class AclSlot {
 public:
  template <class Init>
  AclPtr GetOrCreate(Init&& init) {
    if (auto acl = acl_.load()) return acl;
    std::lock_guard lock(AclMux());
    if (auto acl = acl_.load()) return acl;
    AclPtr acl = std::forward<Init>(init)();
    acl_.store(acl);
    return acl;
  }
  // The ACL, or null before the first GetOrCreate.
  AclPtr Get() const { return acl_.load(); }

 private:
  std::atomic<AclPtr> acl_;
};

}  // namespace access_client::permissions
