#include "ferrant/transfer/receiving/tx_lock.h"

#include <utility>

namespace ferrant::transfer {

struct TxLocks::Entry {
  int readers = 0;
  bool writer = false;
  int users = 0;  // guards alive and calls waiting
  std::condition_variable cv;
};

TxLocks::TxLocks() = default;
TxLocks::~TxLocks() = default;

TxLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(std::move(other.id_)),
      entry_(std::exchange(other.entry_, nullptr)),
      exclusive_(other.exclusive_) {}

TxLocks::Guard& TxLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::move(other.id_);
    entry_ = std::exchange(other.entry_, nullptr);
    exclusive_ = other.exclusive_;
  }
  return *this;
}

TxLocks::Guard::~Guard() { Release(); }

void TxLocks::Guard::Release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->Release(id_, std::exchange(entry_, nullptr), exclusive_);
}

TxLocks::Entry& TxLocks::Acquire(const std::string& id) {
  auto& slot = entries_[id];
  if (!slot) slot = std::make_unique<Entry>();
  ++slot->users;
  return *slot;
}

TxLocks::Guard TxLocks::LockShared(std::string_view id) {
  std::string key(id);
  std::unique_lock lock(mu_);
  Entry& entry = Acquire(key);
  entry.cv.wait(lock, [&] { return !entry.writer; });
  ++entry.readers;
  return Guard(this, std::move(key), &entry, false);
}

TxLocks::Guard TxLocks::Lock(std::string_view id) {
  std::string key(id);
  std::unique_lock lock(mu_);
  Entry& entry = Acquire(key);
  entry.cv.wait(lock, [&] { return !entry.writer && entry.readers == 0; });
  entry.writer = true;
  return Guard(this, std::move(key), &entry, true);
}

std::optional<TxLocks::Guard> TxLocks::TryLock(std::string_view id) {
  std::string key(id);
  std::lock_guard lock(mu_);
  if (entries_.contains(key)) return std::nullopt;
  Entry& entry = Acquire(key);
  entry.writer = true;
  return Guard(this, std::move(key), &entry, true);
}

void TxLocks::Release(const std::string& id, Entry* entry, bool exclusive) {
  std::lock_guard lock(mu_);
  if (exclusive) {
    entry->writer = false;
  } else {
    --entry->readers;
  }
  if (--entry->users == 0) {
    entries_.erase(id);
    return;
  }
  entry->cv.notify_all();
}

size_t TxLocks::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace ferrant::transfer
