// The serving pool: a fixed number of tokens, one per piece transfer a process serves at once. A
// call that finds no free token is refused at once, never queued, so a busy server answers at
// once and the caller can try another.
//
//   auto pool = NewWorkToken(config, logger);
//   WorkTokenGuard held(*pool);
//   if (!held) return busy;          // the token goes back when `held` goes out of scope
//
// The size is read once at construction and never changes. Thread safety: ImmediatelyGet and
// Return may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "commons/log/logger.h"
#include "p2p/common/config/common_config.h"

namespace p2p::common::throttle {

class WorkToken {
 public:
  // A pool of `size` free tokens; a negative size gives a pool of 0 (which never grants).
  explicit WorkToken(int64_t size);

  // Takes a free token without waiting; false when none is free.
  bool ImmediatelyGet();
  // Puts one token back; does nothing when all are free already.
  void Return();

  int64_t Size() const { return size_; }
  int64_t Free() const { return free_.load(); }

 private:
  const int64_t size_;
  std::atomic<int64_t> free_;
};
using WorkTokenPtr = std::unique_ptr<WorkToken>;

// A pool of the configuration's GetMaximumPeersToServe tokens. A negative number turns serving
// off (a pool of 0), which `logger`, when given, reports in one warning line.
WorkTokenPtr NewWorkToken(const config::CommonConfig& config,
                          commons::log::Logger* logger = nullptr);

// Holds a token taken at construction, if one was free, and returns it when destroyed.
class WorkTokenGuard {
 public:
  explicit WorkTokenGuard(WorkToken& pool) : pool_(pool), held_(pool.ImmediatelyGet()) {}
  ~WorkTokenGuard() {
    if (held_) pool_.Return();
  }
  WorkTokenGuard(const WorkTokenGuard&) = delete;
  WorkTokenGuard& operator=(const WorkTokenGuard&) = delete;

  explicit operator bool() const { return held_; }

 private:
  WorkToken& pool_;
  const bool held_;
};

}  // namespace p2p::common::throttle
