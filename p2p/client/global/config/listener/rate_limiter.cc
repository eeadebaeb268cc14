#include "p2p/client/global/config/listener/rate_limiter.h"

#include <atomic>
#include <utility>

namespace p2p::client::config::listener {

namespace {

using common::throttle::RateLimiter;
using common::throttle::RateLimiterPtr;

class ListeningRateLimiter final : public RateLimiter {
 public:
  explicit ListeningRateLimiter(RateLimiterFactory factory)
      : rateLimiterFactory_(std::move(factory)) {}

  commons::Status Use(const commons::Context& ctx, int64_t permits) override {
    return throttleVal_.load(std::memory_order_acquire)->Use(ctx, permits);
  }

  void Replace(int64_t limit) {
    throttleVal_.store(rateLimiterFactory_(limit), std::memory_order_release);
  }

 private:
  std::atomic<RateLimiterPtr> throttleVal_;
  const RateLimiterFactory rateLimiterFactory_;
};

}  // namespace

ListeningRateLimiterPtr NewListeningRateLimiter(std::string name, Service& service,
                                                LimitExtractor extractor,
                                                RateLimiterFactory factory) {
  auto limiter = std::make_shared<ListeningRateLimiter>(std::move(factory));
  limiter->Replace(extractor(*service.GetConfig()));
  std::weak_ptr<ListeningRateLimiter> weak = limiter;
  // The extractor makes the service call the listener only when the limit really changed.
  service.RegisterUpdateListener(
      std::move(name),
      [weak, extractor](const SnapshotPtr&, const SnapshotPtr& updated) {
        if (auto alive = weak.lock()) alive->Replace(extractor(*updated->GetConfig()));
      },
      {[extractor](const ClientConfig& c) -> ExtractedValue { return extractor(c); }});
  return limiter;
}

ListeningRateLimiterPtr NewListeningUploadRateLimiter(std::string_view name, Service& service,
                                                      common::throttle::Clock& clock) {
  return NewListeningRateLimiter(
      std::string(name), service, [](const ClientConfig& c) { return c.GetUploadRateLimit(); },
      [&clock](int64_t limit) { return common::throttle::NewRateLimiter(limit, clock); });
}

ListeningRateLimiterPtr NewListeningDownloadRateLimiter(std::string_view name, Service& service,
                                                        common::throttle::Clock& clock) {
  return NewListeningRateLimiter(
      std::string(name), service, [](const ClientConfig& c) { return c.GetDownloadRateLimit(); },
      [&clock](int64_t limit) { return common::throttle::NewRateLimiter(limit, clock); });
}

}  // namespace p2p::client::config::listener
