// A bounded channel between tasks:
// - capacity fixed at creation; 0 makes every send wait until a receiver has taken its value;
// - Send and Recv block and return the context's error when it ends first;
// - Close lets receivers drain what is queued, then they see a kChannelClosed error; a send on a
//   closed channel is a kChannelClosed error, never a crash;
// - Select waits for the first ready of several channel operations, or the context's end.
// Channel is a handle: copies share one queue, every operation is safe from any thread.
//
// Limitation: a send case inside Select on a capacity-0 channel matches only a receiver that is
// blocked in Recv, not one that is itself inside Select.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"

namespace commons {

Error ChannelClosedError(bool sending);

namespace internal {

// Wakes a Select that waits on several channels.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;
  void Signal() {
    {
      std::lock_guard lock(mu);
      signaled = true;
    }
    cv.notify_all();
  }
  // Waits for a signal and consumes it.
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return signaled; });
    signaled = false;
  }
};

// The untyped part of a channel: its lock, its wait queue and the Selects that watch it.
class ChannelCore {
 public:
  explicit ChannelCore(size_t capacity) : capacity_(capacity) {}

  size_t Capacity() const { return capacity_; }

  void AddWaker(const std::shared_ptr<Waker>& w);
  void RemoveWaker(const std::shared_ptr<Waker>& w);

 protected:
  // Call with mu_ held, after any change a waiter may wait for.
  void NotifyLocked();
  // Waits until `ready` holds (checked under mu_) or the context ends; true when ready.
  // Waiters sleep on a Waker of their own, so a context callback never needs mu_.
  template <class Ready>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, Ready ready) {
    if (ready()) return true;
    if (ctx.Done()) return false;
    auto waker = std::make_shared<Waker>();
    wakers_.push_back(waker);
    auto registration = ctx.OnDone([waker] { waker->Signal(); });
    while (!ready() && !ctx.Done()) {
      lock.unlock();
      waker->Wait();
      lock.lock();
    }
    RemoveWakerLocked(waker);
    return ready();
  }
  void RemoveWakerLocked(const std::shared_ptr<Waker>& w);

  std::mutex mu_;
  const size_t capacity_;
  bool closed_ = false;
  size_t blocked_receivers_ = 0;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

template <class T>
class ChannelState : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;

  Status Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (closed_) return Unexpected(ChannelClosedError(true));
    bool room = WaitLocked(lock, ctx, [&] { return closed_ || HasRoomLocked(); });
    if (closed_) return Unexpected(ChannelClosedError(true));
    if (!room) return Unexpected(*ctx.Err());
    uint64_t seq = PushLocked(std::move(value));
    if (capacity_ > 0) return {};
    // Unbuffered: hand-off completes only when a receiver took the value.
    bool taken = WaitLocked(lock, ctx, [&] { return !QueuedLocked(seq); });
    if (taken) return {};
    EraseLocked(seq);
    return Unexpected(*ctx.Err());
  }

  std::optional<Status> TrySend(T& value) {
    std::lock_guard lock(mu_);
    if (closed_) return Status(Unexpected(ChannelClosedError(true)));
    bool ready = capacity_ > 0 ? queue_.size() < capacity_ : queue_.size() < blocked_receivers_;
    if (!ready) return std::nullopt;
    PushLocked(std::move(value));
    return Status();
  }

  Result<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++blocked_receivers_;
    NotifyLocked();  // an unbuffered Select send may now go ahead
    WaitLocked(lock, ctx, [&] { return closed_ || !queue_.empty(); });
    --blocked_receivers_;
    if (!queue_.empty()) return PopLocked();
    if (closed_) return Unexpected(ChannelClosedError(false));
    return Unexpected(*ctx.Err());
  }

  // Nothing when no value is ready and the channel is open.
  std::optional<Result<T>> TryRecv() {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) return Result<T>(PopLocked());
    if (closed_) return Result<T>(Unexpected(ChannelClosedError(false)));
    return std::nullopt;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    NotifyLocked();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  bool HasRoomLocked() const { return queue_.size() < (capacity_ > 0 ? capacity_ : SIZE_MAX); }
  uint64_t PushLocked(T value) {
    uint64_t seq = next_seq_++;
    queue_.emplace_back(seq, std::move(value));
    NotifyLocked();
    return seq;
  }
  T PopLocked() {
    T v = std::move(queue_.front().second);
    queue_.pop_front();
    NotifyLocked();
    return v;
  }
  bool QueuedLocked(uint64_t seq) const {
    for (const auto& e : queue_)
      if (e.first == seq) return true;
    return false;
  }
  void EraseLocked(uint64_t seq) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first == seq) {
        queue_.erase(it);
        NotifyLocked();
        return;
      }
    }
  }

  std::deque<std::pair<uint64_t, T>> queue_;
  uint64_t next_seq_ = 0;
};

}  // namespace internal

// One operation of a Select.
class SelectCase {
 public:
  // Tries the operation without waiting: true when it happened (or failed on a closed channel).
  using TryFn = std::function<bool()>;
  SelectCase(std::shared_ptr<internal::ChannelCore> core, TryFn try_op)
      : core_(std::move(core)), try_op_(std::move(try_op)) {}

 private:
  friend Result<size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases);
  std::shared_ptr<internal::ChannelCore> core_;
  TryFn try_op_;
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0)
      : state_(std::make_shared<internal::ChannelState<T>>(capacity)) {}

  Status Send(const Context& ctx, T value) const { return state_->Send(ctx, std::move(value)); }
  // Nothing when the send would block; else ok, or the closed error.
  std::optional<Status> TrySend(T value) const { return state_->TrySend(value); }
  // The next value; the context's error; or, once closed and drained, a kChannelClosed error.
  Result<T> Recv(const Context& ctx) const { return state_->Recv(ctx); }
  std::optional<Result<T>> TryRecv() const { return state_->TryRecv(); }
  void Close() const { state_->Close(); }
  // Values queued now (a snapshot).
  size_t Size() const { return state_->Size(); }
  // The capacity it was made with.
  size_t Capacity() const { return state_->Capacity(); }

  // A Select case that receives into `out` (a value, or the closed error once drained).
  SelectCase RecvCase(std::optional<Result<T>>& out) const {
    auto state = state_;
    return SelectCase(state, [state, &out] {
      out = state->TryRecv();
      return out.has_value();
    });
  }
  // A Select case that sends `value`; `out` receives ok or the closed error.
  SelectCase SendCase(T value, std::optional<Status>& out) const {
    auto state = state_;
    auto held = std::make_shared<T>(std::move(value));
    return SelectCase(state, [state, held, &out] {
      out = state->TrySend(*held);
      return out.has_value();
    });
  }

 private:
  std::shared_ptr<internal::ChannelState<T>> state_;
};

// Performs the first case that is ready and returns its index, or the context's error when it
// ends first. When several are ready the lowest index wins.
Result<size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases);

}  // namespace commons
