// TxLocks: one reader/writer lock per transaction id, so that a transaction folder
// (<tx root>/<id>) has one owner at a time.
//
//   auto shared = locks.LockShared(id);    // a bulk upload, for its whole request
//   auto owner = locks.Lock(id);           // the finish call: reassembly, storing, removal
//   if (auto idle = locks.TryLock(id)) ... // the clean-up: only a folder nobody uses
//
// Any number of bulk uploads of one transaction hold it shared at once. The finish call holds it
// exclusively and waits for the uploads in flight (and an earlier finish) to end; uploads that
// come while it runs wait for it. The clean-up never waits: TryLock gives nothing while the id is
// held or waited for, so a pass skips a transaction behind a long finish instead of stalling.
// Waits have no deadline of their own: a holder is a request, bounded by the server's and the
// outbound clients' time-outs, or a clean-up pass.
//
// An id has an entry only while a guard holds it or a call waits for it, so the table holds one
// entry per transaction in use and none once the last guard is gone.
//
// Thread safety: any number of threads may call at once. A Guard may be released on any thread;
// a thread must not take a second guard of an id it holds (that waits for ever).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ferrant::transfer {

class TxLocks {
  struct Entry;

 public:
  TxLocks();
  // Every guard must be gone by then.
  ~TxLocks();
  TxLocks(const TxLocks&) = delete;
  TxLocks& operator=(const TxLocks&) = delete;

  // Holds the lock of one id until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class TxLocks;
    Guard(TxLocks* owner, std::string id, Entry* entry, bool exclusive)
        : owner_(owner), id_(std::move(id)), entry_(entry), exclusive_(exclusive) {}
    void Release();

    TxLocks* owner_ = nullptr;
    std::string id_;
    Entry* entry_ = nullptr;
    bool exclusive_ = false;
  };

  // Waits while an exclusive guard of `id` is alive.
  Guard LockShared(std::string_view id);
  // Waits until no other guard of `id` is alive.
  Guard Lock(std::string_view id);
  // An exclusive guard when nobody holds or waits for `id`; nothing otherwise, at once.
  std::optional<Guard> TryLock(std::string_view id);

  // Ids held or waited for.
  size_t Size() const;

 private:
  Entry& Acquire(const std::string& id);
  void Release(const std::string& id, Entry* entry, bool exclusive);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace ferrant::transfer
