#include "commons/base/channel.h"

#include <algorithm>

namespace commons {

Error ChannelClosedError(bool sending) {
  return Error(kinds::kChannelClosed, sending ? "send on closed channel" : "channel closed");
}

namespace internal {

void ChannelCore::AddWaker(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  wakers_.push_back(w);
}

void ChannelCore::RemoveWaker(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  RemoveWakerLocked(w);
}

void ChannelCore::RemoveWakerLocked(const std::shared_ptr<Waker>& w) {
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

void ChannelCore::NotifyLocked() {
  for (const auto& w : wakers_) w->Signal();
}

}  // namespace internal

Result<size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  auto try_all = [&]() -> std::optional<size_t> {
    size_t i = 0;
    for (const auto& c : cases) {
      if (c.try_op_()) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (auto i = try_all()) return *i;
  if (auto err = ctx.Err()) return Unexpected(*err);

  auto waker = std::make_shared<internal::Waker>();
  for (const auto& c : cases) c.core_->AddWaker(waker);
  auto registration = ctx.OnDone([waker] { waker->Signal(); });
  Result<size_t> result = Unexpected(CanceledError());
  for (;;) {
    if (auto i = try_all()) {
      result = *i;
      break;
    }
    if (auto err = ctx.Err()) {
      result = Unexpected(*err);
      break;
    }
    waker->Wait();
  }
  for (const auto& c : cases) c.core_->RemoveWaker(waker);
  return result;
}

}  // namespace commons
