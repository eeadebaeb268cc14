// One value that is expensive to make (a connection), made by one dial at a time and shared once
// made. The process's gRPC connection lives in one.
//
//   DialSlot<ConnPtr> slot;
//   auto conn = slot.GetOrDial(ctx, lifecycle, [](const commons::Context& dialCtx) { ... });
//
// GetOrDial returns the value when there is one. Otherwise it starts a dial on a task of its own,
// under a child of `lifecycle`, unless one is in progress, and waits for it only as long as `ctx`
// allows: when `ctx` ends first the caller gets the context's error and the dial goes on. A
// successful dial publishes its value for every later caller; a failed one stores nothing, so the
// next caller dials again. Reset forgets the value and abandons a dial in progress: its context is
// cancelled, its waiters get the given error at once and its result is dropped. The lock is never
// held across a wait or a dial.
//
// Thread safety: every operation may be called from any task. A dial may outlive the slot: the
// function and what it touches must be held by value or shared ownership.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/base/task_group.h"

namespace access_client::connection {

template <class T>
class DialSlot {
 public:
  using DialFunc = std::function<commons::Result<T>(const commons::Context&)>;

  commons::Result<T> GetOrDial(const commons::Context& ctx, const commons::Context& lifecycle,
                               DialFunc dial) {
    std::shared_ptr<Dial> pending;
    {
      std::lock_guard lock(state_->mu);
      if (state_->value) return *state_->value;
      if (!state_->pending) {
        auto started = std::make_shared<Dial>();
        auto [dialCtx, cancel] = commons::WithCancel(lifecycle);
        started->cancel = std::move(cancel);
        state_->pending = started;
        commons::SpawnDetached([state = state_, started, dialCtx = dialCtx,
                                dial = std::move(dial)] { Run(*state, started, dialCtx, dial); });
      }
      pending = state_->pending;
    }
    return Wait(ctx, *pending);
  }

  // The value, when one is published.
  std::optional<T> Get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  void Reset(const commons::Error& closed) {
    std::shared_ptr<Dial> abandoned;
    {
      std::lock_guard lock(state_->mu);
      state_->value.reset();
      abandoned = std::exchange(state_->pending, nullptr);
    }
    if (abandoned) {
      // Settled before the cancel, so the waiters get `closed` and never the dial's own
      // "context canceled".
      Settle(*abandoned, commons::Unexpected(closed));
      abandoned->cancel();
    }
  }

 private:
  struct Dial {
    commons::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<commons::Result<T>> result;
  };

  struct State {
    std::mutex mu;
    std::optional<T> value;
    std::shared_ptr<Dial> pending;
  };

  static void Run(State& state, const std::shared_ptr<Dial>& dial, const commons::Context& dialCtx,
                  const DialFunc& fn) {
    commons::Result<T> result = fn(dialCtx);
    dial->cancel();
    {
      std::lock_guard lock(state.mu);
      if (state.pending == dial) {
        state.pending = nullptr;
        if (result) state.value = *result;
      }
    }
    Settle(*dial, std::move(result));
  }

  static void Settle(Dial& dial, commons::Result<T> result) {
    {
      std::lock_guard lock(dial.mu);
      if (dial.done) return;
      dial.done = true;
      dial.result = std::move(result);
    }
    dial.cv.notify_all();
  }

  static commons::Result<T> Wait(const commons::Context& ctx, Dial& dial) {
    // Registered before the lock is taken: a context that has ended runs the callback at once.
    auto registration = ctx.OnDone([&dial] {
      std::lock_guard lock(dial.mu);
      dial.cv.notify_all();
    });
    std::unique_lock lock(dial.mu);
    dial.cv.wait(lock, [&] { return dial.done || ctx.Done(); });
    if (!dial.done) return commons::Unexpected(*ctx.Err());
    return *dial.result;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace access_client::connection
