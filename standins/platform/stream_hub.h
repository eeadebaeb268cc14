// Fan-out of events to the open server streams of one kind.
//
// Publish hands each event to every subscriber under the hub's lock, so all subscribers see the
// events in the one order in which they were published; a subscriber only queues the event and
// sends it on its own time, so a slow reader never holds up a publisher. End asks every open
// stream to finish with a status.
//
//   class MyStream : public StreamHub<Event>::Subscriber { ... };
//   hub.Subscribe(&stream);      // from then on it gets every published event
//   hub.Publish(std::make_shared<const Event>(e));
//   hub.Unsubscribe(&stream);    // before the subscriber goes
//
// Thread safety: every method may be called from any thread. Deliver and End run under the hub's
// lock: they must not block or call back into the hub.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace standins::platform {

// How a stream is to end: a gRPC status code (0 for OK) and message.
struct StreamEnd {
  int code = 0;
  std::string message;
};

template <class Event>
class StreamHub {
 public:
  using EventPtr = std::shared_ptr<const Event>;

  class Subscriber {
   public:
    virtual ~Subscriber() = default;
    virtual void Deliver(const EventPtr& event) = 0;
    virtual void End(const StreamEnd& end) = 0;
  };

  void Subscribe(Subscriber* s) {
    std::lock_guard lock(mu_);
    subscribers_.insert(s);
  }

  void Unsubscribe(Subscriber* s) {
    std::lock_guard lock(mu_);
    subscribers_.erase(s);
  }

  void Publish(const EventPtr& event) {
    std::lock_guard lock(mu_);
    for (Subscriber* s : subscribers_) s->Deliver(event);
  }

  // The streams open now are told to end; they stay subscribed until they have finished.
  void End(const StreamEnd& end) {
    std::lock_guard lock(mu_);
    for (Subscriber* s : subscribers_) s->End(end);
  }

  size_t Open() const {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<Subscriber*> subscribers_;
};

}  // namespace standins::platform
