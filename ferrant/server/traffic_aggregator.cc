#include "ferrant/server/traffic_aggregator.h"

#include <algorithm>
#include <compare>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "commons/base/error.h"
#include "commons/base/task_group.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/utils/recover.h"

namespace ferrant::server {
namespace {

using log::TrafficEvent;

// ---- Tickers ------------------------------------------------------------------------------

class steadyTicker final : public Ticker {
 public:
  explicit steadyTicker(commons::Duration period) : ticks_(1) {
    auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
    cancel_ = cancel;
    commons::SpawnDetached([ticks = ticks_, ctx = ctx, period] {
      auto next = commons::Clock::now();
      for (;;) {
        next += period;
        if (!ctx.SleepFor(next - commons::Clock::now())) return;
        (void)ticks.TrySend(commons::Clock::now());  // lost when one is pending
      }
    });
  }
  ~steadyTicker() override { cancel_(); }

  TickChannel C() const override { return ticks_; }
  void Stop() override { cancel_(); }

 private:
  TickChannel ticks_;
  commons::CancelFunc cancel_;
};

class channelTicker final : public Ticker {
 public:
  explicit channelTicker(TickChannel ticks) : ticks_(std::move(ticks)) {}
  TickChannel C() const override { return ticks_; }
  void Stop() override {}

 private:
  TickChannel ticks_;
};

// ---- Aggregation --------------------------------------------------------------------------

struct trafficKey {
  std::string action;
  std::string remotePeerIp;
  std::string path;
  auto operator<=>(const trafficKey&) const = default;
};

// The first event of each key, its count grown by the later ones.
using aggregate = std::map<trafficKey, TrafficEvent>;

void add(aggregate& events, TrafficEvent event) {
  trafficKey key{event.Action, event.RemotePeerIp, event.Path};
  auto it = events.find(key);
  if (it != events.end()) {
    it->second.BytesTransferred += event.BytesTransferred;
  } else {
    events.emplace(std::move(key), std::move(event));
  }
}

void logEvents(const aggregate& events, const std::function<void(const TrafficEvent&)>& write) {
  for (const auto& [key, event] : events) write(event);
}

void spawnGuarded(std::function<void()> task) {
  commons::SpawnDetached(utils::Guarded(std::move(task)));
}

void writeToTrafficLog(const TrafficEvent& e) {
  log::LogTraffic(e.Ctx, e.Action, e.RemotePeerIp, e.Path, e.BytesTransferred);
}

// ---- Listener -----------------------------------------------------------------------------

class trafficListener final : public TrafficListener,
                              public std::enable_shared_from_this<trafficListener> {
 public:
  trafficListener(log::TrafficQueue queue, commons::Duration period, TrafficListenerOptions options)
      : queue_(std::move(queue)), period_(period), options_(std::move(options)) {
    if (!options_.ticker) options_.ticker = NewTicker;
    if (!options_.write) options_.write = writeToTrafficLog;
    if (!options_.spawn) options_.spawn = spawnGuarded;
  }

  void Start() {
    auto self = shared_from_this();
    commons::SpawnDetached([self] { self->run(); });
  }

  commons::Status Stop(const commons::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (stopSent_) return {};
    }
    commons::Status sent = close_.Send(ctx, true);
    if (sent) {
      std::lock_guard lock(mu_);
      stopSent_ = true;
    }
    return sent;
  }

  commons::Status WaitStopped(const commons::Context& ctx) override {
    auto r = done_.Recv(ctx);
    if (!r && !r.error().Is(commons::kinds::kChannelClosed)) return commons::Unexpected(r.error());
    return {};  // closed: the aggregator ended
  }

  commons::Channel<bool> trafficListenerCloseChan() const override { return close_; }

  bool WaitEventsTaken(uint64_t count, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return taken_cv_.wait_for(lock, timeout, [&] { return taken_ >= count; });
  }

 private:
  void take(aggregate& events, TrafficEvent event) {
    add(events, std::move(event));
    std::lock_guard lock(mu_);
    ++taken_;
    taken_cv_.notify_all();
  }

  // Hands the period's sums to a writer task and starts a new period.
  void handOver(aggregate& events) {
    if (events.empty()) return;
    auto batch = std::make_shared<const aggregate>(std::move(events));
    events = aggregate();
    options_.spawn([batch, write = options_.write] { logEvents(*batch, write); });
  }

  void run() {
    TickerPtr ticker = options_.ticker(period_);
    const TickChannel ticks = ticker->C();
    aggregate events;
    for (;;) {
      if (auto tick = ticks.TryRecv(); tick && tick->has_value()) {
        handOver(events);
        continue;
      }
      std::optional<commons::Result<commons::Clock::time_point>> tick;
      std::optional<commons::Result<bool>> stop;
      std::optional<commons::Result<TrafficEvent>> event;
      auto ready =
          commons::Select(commons::Context::Background(),
                          {ticks.RecvCase(tick), close_.RecvCase(stop), queue_.RecvCase(event)});
      if (!ready || *ready == 1) break;
      if (*ready == 0) {
        handOver(events);
        continue;
      }
      if (!event->has_value()) break;  // closed by someone else: nothing more will come
      take(events, std::move(**event));
    }
    handleRemainingEvents(events);
    ticker->Stop();
    done_.Close();
  }

  void handleRemainingEvents(aggregate& events) {
    // Closing first: an event put between the last take and the close would otherwise sit in a
    // closed queue, counted by no one.
    queue_.Close();
    for (;;) {
      auto event = queue_.TryRecv();
      if (!event || !event->has_value()) break;
      take(events, std::move(**event));
    }
    try {
      logEvents(events, options_.write);
    } catch (...) {
      utils::RecoverFromPanic();
    }
  }

  const log::TrafficQueue queue_;
  const commons::Duration period_;
  TrafficListenerOptions options_;
  const commons::Channel<bool> close_{0};
  const commons::Channel<bool> done_{0};

  std::mutex mu_;
  std::condition_variable taken_cv_;
  uint64_t taken_ = 0;
  bool stopSent_ = false;
};

}  // namespace

TickerPtr NewTicker(commons::Duration period) { return std::make_unique<steadyTicker>(period); }

TickerPtr NewChannelTicker(TickChannel ticks) {
  return std::make_unique<channelTicker>(std::move(ticks));
}

TrafficListenerPtr startTrafficListener(const TrafficAggregatorSettings& settings,
                                        TrafficListenerOptions options) {
  log::TrafficQueue queue =
      log::NewTraffic(static_cast<size_t>(std::max(settings.EventsChannelSize, 1)));
  const auto period = std::chrono::seconds(std::max(settings.IntervalSecs, 1));
  auto listener = std::make_shared<trafficListener>(std::move(queue), period, std::move(options));
  listener->Start();
  return listener;
}

}  // namespace ferrant::server
