#include "p2p/common/depotry/depotry_client.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "commons/base/format.h"
#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "p2p/common/application/application.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "platform/curl/host_limiter.h"
#include "platform/curl/transfer.h"

namespace p2p::common::depotry {
namespace {

namespace curl = ::platform::curl;
using authentication::DepotryReply;
using commons::Errorf;
using commons::http::header::Header;

// Idle connections kept per origin; the tracker talks to one Depotry.
constexpr size_t kMaxIdlePerOrigin = 16;

bool SafeTargetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

class DepotryClient final : public authentication::Client {
 public:
  DepotryClient(std::string depoBaseUrl, int64_t maxConnections, HttpClientOptions options,
                commons::log::LoggerPtr logger)
      : depoBaseUrl_(std::move(depoBaseUrl)),
        limiter_(std::make_shared<curl::HostLimiter>(
            static_cast<int>(std::clamp<int64_t>(maxConnections, 1, 1 << 20)))),
        logger_(std::move(logger)) {
    settings_.verify_certificate = true;
    settings_.stall_period = std::max(options.stall_period, std::chrono::seconds(1));
    settings_.connection_pool = curl::NewConnectionPool(kMaxIdlePerOrigin);
  }

  DepotryReply DoRequest(const commons::Context& ctx, std::string_view method, std::string body,
                         const Header& headers, std::string_view target) override {
    auto url = buildUrl(target);
    if (!url) {
      return {.error = Errorf(url.error().kind(), "failed building http request: %w", url.error())};
    }
    auto origin = curl::ParseOrigin(*url);
    if (!origin) {
      return {.error = Errorf(origin.error().kind(), "failed building http request: %w",
                              origin.error())};
    }
    auto slot = limiter_->Acquire(ctx, origin->Key());
    if (!slot) {
      return {.error = Errorf(slot.error().kind(), "executing request %s failed: %w", *url,
                              slot.error())};
    }

    curl::Exchange exchange;
    exchange.method = std::string(method);
    exchange.url = *url;
    exchange.headers = authentication::WithoutFramingHeaders(headers, false);
    if (!body.empty()) {
      exchange.content_length = static_cast<int64_t>(body.size());
      exchange.body = std::make_unique<commons::io::StringReader>(std::move(body));
    }
    // Not the caller's context: a relayed request runs to its end or its stall.
    exchange.ctx = commons::Context::Background();
    exchange.kind = curl::CallKind::kTransfer;

    auto reply = curl::Send(settings_, std::make_shared<curl::HostSlot>(std::move(*slot)),
                            std::move(exchange));
    if (!reply) {
      return {.error = Errorf(reply.error().kind(), "executing request %s failed: %w", *url,
                              reply.error())};
    }
    auto status = static_cast<int32_t>(reply->status);
    auto bytes = commons::io::ReadAll(*reply->body);
    reply->body->Close();
    if (!bytes) {
      return {
          .error = Errorf(bytes.error().kind(), "failed to read request body: %w", bytes.error()),
          .status = status};
    }
    const bool keepLength = method == "HEAD" || status == 304;
    return {.body = std::move(*bytes),
            .headers = authentication::WithoutFramingHeaders(reply->headers, keepLength),
            .status = status};
  }

 private:
  // The base followed by the target, when that can only reach the base's origin.
  commons::Result<std::string> buildUrl(std::string_view target) const {
    namespace kinds = commons::kinds;
    if (!target.starts_with('/')) {
      return commons::Unexpected(
          Errorf(kinds::kInvalidArgument, "target %q must begin with \"/\"", target));
    }
    if (!std::all_of(target.begin(), target.end(),
                     [](char c) { return SafeTargetByte(static_cast<unsigned char>(c)); })) {
      return commons::Unexpected(Errorf(kinds::kInvalidArgument,
                                        "target %q holds a control character or a blank", target));
    }
    std::string url = depoBaseUrl_ + std::string(target);
    if (!application::IsValidUrlReference(url)) {
      return commons::Unexpected(Errorf(kinds::kInvalidArgument, "invalid URL %q", url));
    }
    auto base = curl::ParseOrigin(depoBaseUrl_);
    auto composed = curl::ParseOrigin(url);
    if (!composed) return commons::Unexpected(composed.error());
    if (!base || base->Key() != composed->Key()) {
      return commons::Unexpected(
          Errorf(kinds::kInvalidArgument, "URL %q leaves Depotry's origin %q", url, depoBaseUrl_));
    }
    return url;
  }

  const std::string depoBaseUrl_;
  curl::TransportSettings settings_;
  const std::shared_ptr<curl::HostLimiter> limiter_;
  const commons::log::LoggerPtr logger_;
};

}  // namespace

authentication::ClientPtr NewHttpClient(const commons::Context& /*ctx*/, const LoggerBearer& bearer,
                                        const config::CommonConfig& config,
                                        HttpClientOptions options) {
  return std::make_shared<DepotryClient>(config.GetDepotryUrlCore(),
                                         config.GetHttpClientMaxConnections(), options,
                                         bearer.GetLogger("depotry-client"));
}

}  // namespace p2p::common::depotry
