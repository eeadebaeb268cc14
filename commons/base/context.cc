#include "commons/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace commons {

Error CanceledError() { return Error(kinds::kCancelled, "context canceled"); }
Error DeadlineExceededError() {
  return Error(kinds::kDeadlineExceeded, "context deadline exceeded");
}

namespace internal {

struct CancelState;

// One thread for every deadline of the process, woken for the earliest one.
class DeadlineTimer {
 public:
  struct Entry {
    // The raw pointer stays valid while the entry exists: a dying state removes its entry
    // under the timer's lock before its memory goes.
    CancelState* raw;
    std::weak_ptr<CancelState> weak;
  };
  using Entries = std::multimap<Clock::time_point, Entry>;

  static DeadlineTimer& Get() {
    // Never destroyed: contexts may still end while the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(const std::shared_ptr<CancelState>& state, Clock::time_point when);
  void Remove(CancelState& state);

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  Entries entries_;
};

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;
  std::thread::id running_thread;

  // The registration with the parent, released once this state ends or dies.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_registration = 0;
  // Guarded by the timer's lock.
  std::optional<DeadlineTimer::Entries::iterator> timer_entry;

  ~CancelState() {
    if (deadline) DeadlineTimer::Get().Remove(*this);
    if (parent) parent->Unregister(parent_registration);
  }

  // 0 when the state had ended already and `fn` ran at once.
  uint64_t Register(std::function<void()> fn) {
    std::unique_lock lock(mu);
    if (done) {
      lock.unlock();
      fn();
      return 0;
    }
    uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    // Running now on another thread: wait, so the caller may free what it captured.
    cv.wait(lock, [&] { return running_id != id || running_thread == std::this_thread::get_id(); });
  }

  void Cancel(const Error& reason) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = reason;
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running_id = it->first;
      running_thread = std::this_thread::get_id();
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
    auto released = std::move(parent);
    parent = nullptr;
    lock.unlock();
    if (deadline) DeadlineTimer::Get().Remove(*this);
    if (released) released->Unregister(parent_registration);
  }

  bool IsDone() {
    std::lock_guard lock(mu);
    return done;
  }
  std::optional<Error> Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

void DeadlineTimer::Add(const std::shared_ptr<CancelState>& state, Clock::time_point when) {
  std::lock_guard lock(mu_);
  state->timer_entry = entries_.emplace(when, Entry{state.get(), state});
  cv_.notify_all();
}

void DeadlineTimer::Remove(CancelState& state) {
  std::lock_guard lock(mu_);
  if (state.timer_entry) {
    entries_.erase(*state.timer_entry);
    state.timer_entry.reset();
  }
}

void DeadlineTimer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (entries_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = entries_.begin();
    if (first->first > Clock::now()) {
      // A copy: Remove may erase the entry, and its key with it, while this waits.
      const Clock::time_point when = first->first;
      cv_.wait_until(lock, when);
      continue;
    }
    first->second.raw->timer_entry.reset();
    auto state = first->second.weak.lock();
    entries_.erase(first);
    lock.unlock();
    if (state) state->Cancel(DeadlineExceededError());
    state.reset();
    lock.lock();
  }
}

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  // The nearest state that can end; none on a chain that starts at Background.
  std::shared_ptr<CancelState> cancel;
  std::string key;
  std::any value;
  bool has_value = false;
};

}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

struct ContextFactory {
  static Context Make(std::shared_ptr<const ContextNode> node) { return Context(std::move(node)); }
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
};

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* root = new std::shared_ptr<const ContextNode>(std::make_shared<ContextNode>());
  return Context(*root);
}

bool Context::Done() const { return node_->cancel && node_->cancel->IsDone(); }

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Err();
}

Status Context::Check() const {
  if (auto e = Err()) return Unexpected(*e);
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

const std::any* Context::Value(std::string_view key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

std::string Context::StringValue(std::string_view key) const {
  const std::any* v = Value(key);
  if (v == nullptr) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  if (const auto* s = std::any_cast<const char*>(v)) return *s;
  return {};
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return {};
  uint64_t id = node_->cancel->Register(std::move(fn));
  if (id == 0) return {};
  return DoneRegistration(node_->cancel, id);
}

Status Context::SleepFor(Duration d) const {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  auto reg = OnDone([w] {
    std::lock_guard lock(w->mu);
    w->woken = true;
    w->cv.notify_all();
  });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, d, [&] { return w->woken; });
  }
  return Check();
}

namespace {

std::shared_ptr<CancelState> NewChildState(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  const auto& parent_state = ContextFactory::Node(parent)->cancel;
  if (!parent_state) return state;
  state->deadline = parent_state->deadline;
  std::weak_ptr<CancelState> weak = state;
  CancelState* raw_parent = parent_state.get();
  uint64_t id = parent_state->Register([weak, raw_parent] {
    if (auto child = weak.lock()) child->Cancel(*raw_parent->Err());
  });
  if (id != 0) {
    std::lock_guard lock(state->mu);
    if (!state->done) {
      state->parent = parent_state;
      state->parent_registration = id;
      return state;
    }
  }
  if (id != 0) parent_state->Unregister(id);
  return state;
}

std::pair<Context, CancelFunc> MakeCancellable(const Context& parent,
                                               std::shared_ptr<CancelState> state) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextFactory::Node(parent);
  node->cancel = state;
  CancelFunc cancel = [state] { state->Cancel(CanceledError()); };
  return {ContextFactory::Make(std::move(node)), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return MakeCancellable(parent, NewChildState(parent));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto state = NewChildState(parent);
  state->deadline = deadline;
  auto result = MakeCancellable(parent, state);
  if (deadline <= Clock::now()) {
    state->Cancel(DeadlineExceededError());
  } else if (!state->IsDone()) {
    internal::DeadlineTimer::Get().Add(state, deadline);
  }
  return result;
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextFactory::Node(parent);
  node->cancel = ContextFactory::Node(parent)->cancel;
  node->key = std::move(key);
  node->value = std::move(value);
  node->has_value = true;
  return ContextFactory::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextFactory::Node(parent);
  return ContextFactory::Make(std::move(node));
}

}  // namespace commons
