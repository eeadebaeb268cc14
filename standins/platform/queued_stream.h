// The sending side of one server stream fed by a StreamHub: events queue up and go out one at a
// time, each after the previous send has completed, and the stream finishes once it has been
// told how to end and everything queued before that has gone out.
//
// A transport derives from it, implements StartSend and StartFinish (both must return at once:
// they only start the operation) and reports completed sends with SendDone. StartSend and
// StartFinish are never called with the object's own lock held, one at a time, and nothing is
// called after StartFinish. They may be called from a thread that holds the hub's lock, so the
// transport must never call into the hub from them.
//
// A stream that falls kMaxQueued events behind is ended with RESOURCE_EXHAUSTED rather than
// keeping an unbounded queue for a reader that does not read.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "standins/platform/stream_hub.h"

namespace standins::platform {

inline constexpr int kCodeCancelled = 1;
inline constexpr int kCodeResourceExhausted = 8;

template <class Event>
class QueuedStream : public StreamHub<Event>::Subscriber {
 public:
  using EventPtr = typename StreamHub<Event>::EventPtr;
  static constexpr size_t kMaxQueued = 100000;

  void Deliver(const EventPtr& event) override {
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      if (queue_.size() >= kMaxQueued) {
        queue_.clear();
        end_ = StreamEnd{kCodeResourceExhausted, "the stream fell too far behind"};
      } else {
        queue_.push_back(event);
      }
      if (busy_) return;
      busy_ = true;
    }
    Pump();
  }

  void End(const StreamEnd& end) override {
    {
      std::lock_guard lock(mu_);
      if (end_) return;
      end_ = end;
      if (busy_) return;
      busy_ = true;
    }
    Pump();
  }

  // The client went away (cancel, deadline): nothing more goes out.
  void Cancelled() {
    {
      std::lock_guard lock(mu_);
      queue_.clear();
      if (!end_) end_ = StreamEnd{kCodeCancelled, "cancelled"};
      if (busy_) return;
      busy_ = true;
    }
    Pump();
  }

  // The send started last has completed; `ok` false: the stream broke and sends no more.
  void SendDone(bool ok) {
    if (!ok) {
      std::lock_guard lock(mu_);
      queue_.clear();
      if (!end_) end_ = StreamEnd{kCodeCancelled, "the stream broke"};
    }
    Pump();
  }

 protected:
  virtual void StartSend(const Event& event) = 0;
  virtual void StartFinish(const StreamEnd& end) = 0;

 private:
  // Runs with busy_ set: starts the next send or the finish, or goes idle.
  void Pump() {
    EventPtr next;
    StreamEnd finish;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else if (end_ && !finishing_) {
        finishing_ = true;
        finish = *end_;
      } else {
        busy_ = false;
        return;
      }
    }
    if (next) {
      StartSend(*next);
    } else {
      StartFinish(finish);
    }
  }

  std::mutex mu_;
  std::deque<EventPtr> queue_;
  std::optional<StreamEnd> end_;
  bool busy_ = false;  // a send or the finish is under way, or Pump runs
  bool finishing_ = false;
};

}  // namespace standins::platform
