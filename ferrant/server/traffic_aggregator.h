// The traffic aggregator: one task that takes the events of the process-wide traffic queue
// (log::Traffic), sums the bytes of equal (action, peer address, path) over a fixed period and
// writes one traffic line per sum (log::LogTraffic), so a transfer of many parts gives at most one
// line per key and period.
//
//   auto listener = startTrafficListener({.EventsChannelSize = 1000, .IntervalSecs = 3});
//   ...
//   listener->Stop(ctx);                       // at shutdown: returns once the task took it
//   listener->WaitStopped(ctxWithDeadline);    // optional: the last lines are out
//
// Periods: a repeating ticker with at most one pending tick (ticks falling due meanwhile are
// lost). At each tick the period's sums go to a writer task of their own, so the writes of two
// periods may overlap; a period without events writes nothing. A fault inside a writer task ends
// only that task: its period's sums are lost, the aggregator goes on.
//
// Stop: the aggregator closes the queue (producers then drop their events without waiting),
// takes every event still queued into the current sums, writes them in its own task and stops the
// ticker. Producers that wait for room while the queue is full are released by the close.
//
// Threads: Stop, WaitStopped and the test hook may be called from any thread; the sums are
// touched only by the aggregator task and then by the writer task they were handed to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "ferrant/log/traffic.h"

namespace ferrant::server {

using TickChannel = commons::Channel<commons::Clock::time_point>;

// A repeating timer: one value on C() per period, at most one pending.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Capacity 1; never closed.
  virtual TickChannel C() const = 0;
  // No tick after it returns, apart from one already pending.
  virtual void Stop() = 0;
};
using TickerPtr = std::unique_ptr<Ticker>;
using TickerFactory = std::function<TickerPtr(commons::Duration period)>;

// Ticks on the steady clock every `period`, on a thread of its own.
TickerPtr NewTicker(commons::Duration period);
// A ticker whose ticks someone else puts on `ticks` (capacity 1; a test offers a tick with
// ticks.TrySend(...), which is lost when one is pending).
TickerPtr NewChannelTicker(TickChannel ticks);

struct TrafficAggregatorSettings {
  int EventsChannelSize = 1000;  // queue capacity; below 1 counts as 1
  int IntervalSecs = 3;          // period; below 1 counts as 1
};

struct TrafficListenerOptions {
  TickerFactory ticker;  // empty: NewTicker
  // Writes one summed event; empty: log::LogTraffic with the event's fields.
  std::function<void(const log::TrafficEvent&)> write;
  // Starts a period's writer task; empty: a detached task under utils::Guarded, which logs what
  // escapes it with its stack trace and "Recovered from: " through the service logger.
  std::function<void(std::function<void()>)> spawn;
};

class TrafficListener {
 public:
  virtual ~TrafficListener() = default;
  // Hands the stop signal over; returns once the aggregator took it, or with the context's error.
  // Later calls return at once.
  virtual commons::Status Stop(const commons::Context& ctx) = 0;
  // Returns once the aggregator has written its last sums and ended, or with the context's error.
  virtual commons::Status WaitStopped(const commons::Context& ctx) = 0;
  // The unbuffered stop signal that Stop sends on.
  virtual commons::Channel<bool> trafficListenerCloseChan() const = 0;
  // Test hook: true once the aggregator has taken `count` events from the queue in all (added to
  // its sums), false when `timeout` passed first.
  virtual bool WaitEventsTaken(uint64_t count, std::chrono::milliseconds timeout) = 0;
};
using TrafficListenerPtr = std::shared_ptr<TrafficListener>;

// Creates the process-wide traffic queue (log::NewTraffic) and starts the aggregator on it. Call
// once at start-up, before any producer exists.
TrafficListenerPtr startTrafficListener(const TrafficAggregatorSettings& settings,
                                        TrafficListenerOptions options = {});

}  // namespace ferrant::server
