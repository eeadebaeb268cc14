// Bandwidth throttles whose limit follows a value of the managed configuration: when an update
// changes the limit, a new throttle replaces the old one at once, and every holder of the
// limiter uses the new one from its next Use.
//
//   auto upload = NewListeningUploadRateLimiter(kFileUploadRateLimit, *service);
//   files = NewFileService(ctx, supplier, bearer, store, upload);
//
// A new throttle starts without history: the spacing of permits restarts at the change. A caller
// waiting inside the old throttle finishes there at the old rate. Each listener name registers
// once per process (the configuration service keeps the first registration of a name), so each
// of the names below belongs to one limiter.
//
// Threads: Use may be called by any number of tasks at once (they share one rate); the swap runs
// in the task that applies the configuration update, without a lock. The limiter may be
// destroyed before the configuration service: its listener then does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/client/global/config/client_config.h"
#include "p2p/client/global/config/service.h"
#include "p2p/common/throttle/throttle.h"

namespace p2p::client::config::listener {

// The peer's four limiters.
inline constexpr std::string_view kFileUploadRateLimit = "fileUploadRateLimit";
inline constexpr std::string_view kNetworkInspectUploadRateLimit = "networkInspectUploadRateLimit";
inline constexpr std::string_view kNetworkInspectDownloadRateLimit =
    "networkInspectDownloadRateLimit";
inline constexpr std::string_view kDownloadServiceDownloadRateLimit =
    "downloadServiceDownloadRateLimit";

// The limit (KB per second; 0 or less: no limit) a limiter follows.
using LimitExtractor = std::function<int64_t(const ClientConfig&)>;
// Makes the throttle of a limit.
using RateLimiterFactory = std::function<common::throttle::RateLimiterPtr(int64_t limit)>;

using ListeningRateLimiterPtr = std::shared_ptr<common::throttle::RateLimiter>;

// A throttle of the current configuration's limit, rebuilt by the listener `name` whenever the
// extracted limit changes.
ListeningRateLimiterPtr NewListeningRateLimiter(std::string name, Service& service,
                                                LimitExtractor extractor,
                                                RateLimiterFactory factory);
// Over GetUploadRateLimit and the shared throttle on `clock` (which must outlive the limiter).
ListeningRateLimiterPtr NewListeningUploadRateLimiter(
    std::string_view name, Service& service,
    common::throttle::Clock& clock = common::throttle::SteadyClock());
// Over GetDownloadRateLimit, likewise.
ListeningRateLimiterPtr NewListeningDownloadRateLimiter(
    std::string_view name, Service& service,
    common::throttle::Clock& clock = common::throttle::SteadyClock());

}  // namespace p2p::client::config::listener
