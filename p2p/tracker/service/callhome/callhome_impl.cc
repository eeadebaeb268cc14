#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "commons/base/format.h"
#include "commons/http/url/user_info.h"
#include "commons/io/reader.h"
#include "p2p/common/packagetype/packagetype.h"
#include "p2p/tracker/service/callhome/callhome.h"
#include "platform/curl/host_limiter.h"
#include "platform/curl/transfer.h"

namespace p2p::tracker::service::callhome {
namespace {

namespace curl = platform::curl;
namespace tokens = access_client::tokens;
using p2p::common::model::peer_tracking::PeerSnapshot;

constexpr int64_t kTokenLifetimeSecs = 120;

struct PackageTypeMetrics {
  int64_t count = 0;
  int64_t bytes = 0;
};

// getPackageMetricNames: the two keys of a known package type; none for another.
std::optional<std::pair<std::string, std::string>> packageMetricNames(
    const p2p::common::packagetype::PackageType& type) {
  if (type == p2p::common::packagetype::kDocker) {
    return std::pair<std::string, std::string>{"docker_files_count", "docker_files_bytes"};
  }
  if (type == p2p::common::packagetype::kGeneric) {
    return std::pair<std::string, std::string>{"generic_files_count", "generic_files_bytes"};
  }
  return std::nullopt;
}

// The samples of the available-peer count, taken by a task of its own.
class MetricsCollector {
 public:
  MetricsCollector(commons::Duration period, commons::log::LoggerPtr logger,
                   p2p::tracker::service::peer::PeerServicePtr peerService)
      : collectionPeriod_(period),
        logger_(std::move(logger)),
        peerService_(std::move(peerService)) {}

  void Run(const commons::Context& ctx) {
    while (ctx.SleepFor(collectionPeriod_)) {
      const int64_t available = peerService_->GetPeersCount(true);
      std::lock_guard lock(metricsLock_);
      metrics_.push_back(available);
    }
    logger_->Infofc(ctx, "Context of metrics collector is done");
  }

  // resetMetrics
  std::vector<int64_t> Take() {
    std::lock_guard lock(metricsLock_);
    return std::exchange(metrics_, {});
  }

 private:
  const commons::Duration collectionPeriod_;
  const commons::log::LoggerPtr logger_;
  const p2p::tracker::service::peer::PeerServicePtr peerService_;
  std::mutex metricsLock_;
  std::vector<int64_t> metrics_;  // guarded by metricsLock_
};

class CallHomeService final : public Service {
 public:
  CallHomeService(const commons::Context& ctx, p2p::tracker::config::TrackerConfigPtr config,
                  const p2p::common::LoggerBearer& bearer,
                  p2p::tracker::service::peer::PeerServicePtr peerService, HttpClientPtr client,
                  p2p::common::access_wrapper::AccessWrapperPtr accessClient,
                  p2p::tracker::service::usage_recorder::ServicePtr usageRecorder)
      : config_(std::move(config)),
        logger_(bearer.GetLogger("callhome")),
        peerService_(peerService),
        collector_(std::make_shared<MetricsCollector>(config_->GetCallHomeMetricsCollectionPeriod(),
                                                      bearer.GetLogger("metrics"),
                                                      std::move(peerService))),
        client_(std::move(client)),
        accessClient_(std::move(accessClient)),
        usageRecorder_(std::move(usageRecorder)),
        scope_(commons::WithCancel(ctx)),
        ctx_(scope_.first) {}

  ~CallHomeService() override { Stop(); }

  void Start() override {
    std::lock_guard lock(taskMu_);
    if (task_.joinable()) return;
    task_ = std::thread([collector = collector_, ctx = ctx_] { collector->Run(ctx); });
  }

  void Stop() override {
    scope_.second();
    std::lock_guard lock(taskMu_);
    if (task_.joinable()) task_.join();
  }

  nlohmann::ordered_json GetCallHomeMessage() override {
    const AvailablePeersStats stats = CalculateStatsForCollectedMetrics(collector_->Take());
    const std::vector<PeerSnapshot> snapshots = peerService_->GetPeerSnapshots(ctx_, false);

    nlohmann::ordered_json peers;
    peers["total_peers_count"] = static_cast<int64_t>(snapshots.size());
    peers["max_available_peers"] = stats.max;
    peers["p90_available_peers"] = stats.p90;
    peers["avg_available_peers"] = static_cast<int64_t>(stats.avg);
    peers["min_available_peers"] = stats.min;

    nlohmann::ordered_json body;
    body["productId"] = "p2p";
    body["features"] = nlohmann::ordered_json::array(
        {feature("peers", std::move(peers)),
         feature("files", CalculateFilesMetrics(snapshots, *logger_, ctx_)),
         feature("usage", trafficFeatureUsage())});
    return body;
  }

  void CallHome() override {
    const std::string url = config_->GetCallHomeUrl();
    logger_->Tracefc(ctx_, "Calling home: %v", commons::http::url::MaskUserInfo(url));
    std::string json;
    try {
      json = GetCallHomeMessage().dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
      logger_->Errorfc(ctx_, "Failed to encode json message with error: %v", e.what());
      return;
    }
    auto request = newRequest(url, std::move(json));
    if (!request) {
      logger_->Errorfc(ctx_, "Failed to create request with error: %v", request.error());
      return;
    }
    auto response = client_->Do(std::move(*request));
    if (!response) {
      logger_->Errorfc(ctx_, "Failed to send request with error: %v", response.error());
      return;
    }
    std::string replyBody;
    if (auto bytes = commons::io::ReadAll(*response->body)) replyBody = std::move(*bytes);
    response->body->Close();
    if (response->status >= 200 && response->status < 300) {
      logger_->Tracefc(ctx_, "Successfully sent call home message");
      return;
    }
    logger_->Errorfc(ctx_, "Received error response for call home request: %v",
                     commons::Sprintf("%s %s", response->status_text, replyBody));
  }

 private:
  static nlohmann::ordered_json feature(const char* id, nlohmann::ordered_json attributes) {
    nlohmann::ordered_json f;
    f["featureId"] = id;
    f["count"] = 0;
    f["attributes"] = std::move(attributes);
    return f;
  }

  // getTrafficFeatureUsage: the totals as a JSON object, or null.
  nlohmann::ordered_json trafficFeatureUsage() {
    if (!usageRecorder_) return nullptr;
    auto traffic = usageRecorder_->GetTraffic(ctx_);
    if (!traffic) {
      logger_->Errorfc(ctx_, "Unable to get traffic data %+v", traffic.error());
      return nullptr;
    }
    return p2p::tracker::service::usage_recorder::ToJson(*traffic);
  }

  commons::Result<curl::Exchange> newRequest(const std::string& url, std::string json) {
    auto tokenService = accessClient_ ? accessClient_->GetTokenService() : nullptr;
    if (!tokenService) {
      auto err = commons::Errorf("the access client has no token service");
      logger_->Errorfc(ctx_, "Failed to create token with error: %v", err);
      return commons::Unexpected(err);
    }
    tokens::TokenRequest request;
    request.GrantType = "client_credentials";
    request.Scope = access_client::models::TokenValues{{"api:*", "applied-permissions/admin"}};
    request.Audience = access_client::models::TokenValues{{"tvdep@*"}};
    request.ExpiresIn = kTokenLifetimeSecs;
    request.Refreshable = false;
    auto token = tokenService->CreateToken(ctx_, request);
    if (!token) {
      logger_->Errorfc(ctx_, "Failed to create token with error: %v", token.error());
      return commons::Unexpected(token.error());
    }
    curl::Exchange exchange;
    exchange.method = "POST";
    exchange.url = url;
    exchange.headers.Set("Content-Type", "application/json");
    exchange.headers.Set("Authorization", "Bearer " + token->TokenValue);
    exchange.content_length = static_cast<int64_t>(json.size());
    exchange.body = std::make_unique<commons::io::StringReader>(std::move(json));
    // Bound to no caller: the scheduler's task must get its turn back after the time-out.
    exchange.ctx = commons::Context::Background();
    exchange.kind = curl::CallKind::kControl;
    exchange.deadline = commons::Clock::now() + kCallHomeTimeout;
    return exchange;
  }

  const p2p::tracker::config::TrackerConfigPtr config_;
  const commons::log::LoggerPtr logger_;
  const p2p::tracker::service::peer::PeerServicePtr peerService_;
  const std::shared_ptr<MetricsCollector> collector_;
  const HttpClientPtr client_;
  const p2p::common::access_wrapper::AccessWrapperPtr accessClient_;
  const p2p::tracker::service::usage_recorder::ServicePtr usageRecorder_;
  // The service's own context, cancelled by Stop.
  const std::pair<commons::Context, commons::CancelFunc> scope_;
  const commons::Context& ctx_;
  std::mutex taskMu_;
  std::thread task_;  // guarded by taskMu_
};

class CallHomeHttpClient final : public p2p::common::authentication::HttpClient {
 public:
  CallHomeHttpClient() : limiter_(std::make_shared<curl::HostLimiter>(kCallHomeMaxPerHost)) {}

  commons::Result<curl::Response> Do(curl::Exchange request) override {
    auto origin = curl::ParseOrigin(request.url);
    if (!origin) return commons::Unexpected(origin.error());
    commons::Context waitCtx = request.ctx;
    commons::CancelFunc cancel = [] {};
    if (request.deadline)
      std::tie(waitCtx, cancel) = commons::WithDeadline(request.ctx, *request.deadline);
    auto slot = limiter_->Acquire(waitCtx, origin->Key());
    cancel();
    if (!slot) return commons::Unexpected(slot.error());
    return curl::Send(settings_, std::make_shared<curl::HostSlot>(std::move(*slot)),
                      std::move(request));
  }

 private:
  curl::TransportSettings settings_;
  const std::shared_ptr<curl::HostLimiter> limiter_;
};

}  // namespace

AvailablePeersStats CalculateStatsForCollectedMetrics(std::vector<int64_t> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end(), std::greater<>());
  double sum = 0;
  for (int64_t s : samples) sum += static_cast<double>(s);
  const size_t n = samples.size();
  const size_t p90Index = std::min(n - 1, static_cast<size_t>(0.9 * static_cast<double>(n)));
  return AvailablePeersStats{.max = samples.front(),
                             .avg = sum / static_cast<double>(n),
                             .min = samples.back(),
                             .p90 = samples[p90Index]};
}

nlohmann::ordered_json CalculateFilesMetrics(const std::vector<PeerSnapshot>& snapshots,
                                             commons::log::Logger& logger,
                                             const commons::Context& ctx) {
  std::map<p2p::common::packagetype::PackageType, PackageTypeMetrics> perType;
  for (const auto& type : p2p::common::packagetype::GetPackageTypes()) perType[type] = {};
  PackageTypeMetrics total;
  for (const PeerSnapshot& peer : snapshots) {
    for (const auto& file : peer.FileSnapshots) {
      if (!file) continue;
      const int64_t size = file->GetSizeDownloaded();
      logger.Tracefc(ctx, "Adding size of file %s of type %v from peer %v: %d", file->GetFilename(),
                     file->GetPackageType(), peer.Url, size);
      if (!file->IsFinished()) {
        logger.Tracefc(ctx, "Skipping unfinished file %s", file->GetFilename());
        continue;
      }
      PackageTypeMetrics& m = perType[file->GetPackageType()];
      m.count += 1;
      m.bytes += size;
      total.count += 1;
      total.bytes += size;
    }
  }
  nlohmann::ordered_json attributes;
  attributes["total_files_count"] = total.count;
  attributes["total_files_bytes"] = total.bytes;
  for (const auto& [type, metrics] : perType) {
    if (type.empty()) continue;
    auto names = packageMetricNames(type);
    if (!names) {
      logger.Errorfc(ctx, "Unknown package type: %v", type);
      continue;
    }
    attributes[names->first] = metrics.count;
    attributes[names->second] = metrics.bytes;
  }
  return attributes;
}

ServicePtr NewCallHomeService(const commons::Context& ctx,
                              p2p::tracker::config::TrackerConfigPtr config,
                              const p2p::common::LoggerBearer& bearer,
                              p2p::tracker::service::peer::PeerServicePtr peerService,
                              HttpClientPtr client,
                              p2p::common::access_wrapper::AccessWrapperPtr accessClient,
                              p2p::tracker::service::usage_recorder::ServicePtr usageRecorder) {
  return std::make_shared<CallHomeService>(ctx, std::move(config), bearer, std::move(peerService),
                                           std::move(client), std::move(accessClient),
                                           std::move(usageRecorder));
}

HttpClientPtr NewCallHomeHttpClient() { return std::make_shared<CallHomeHttpClient>(); }

}  // namespace p2p::tracker::service::callhome
