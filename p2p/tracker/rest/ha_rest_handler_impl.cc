#include <algorithm>
#include <utility>

#include "commons/base/format.h"
#include "commons/io/reader.h"
#include "p2p/common/authentication/proxy_forwarder.h"
#include "p2p/common/errors/error_response.h"
#include "p2p/tracker/rest/ha_rest_handler.h"
#include "platform/curl/host_limiter.h"

namespace p2p::tracker::rest {
namespace {

using p2p::common::handler::InternalContext;
using p2p::tracker::service::ha::LeaderDetails;
using HttpClientPtr = std::shared_ptr<p2p::common::authentication::HttpClient>;

class HaRestHandlerImpl final : public HaRestHandler {
 public:
  HaRestHandlerImpl(std::string nodeId, std::string selfAddress, std::string routerUrl,
                    p2p::tracker::service::ha::HaServicePtr haService,
                    commons::log::LoggerPtr logger, HttpClientPtr client, HaRestOptions options)
      : nodeId_(std::move(nodeId)),
        selfAddress_(std::move(selfAddress)),
        routerUrl_(std::move(routerUrl)),
        haService_(std::move(haService)),
        logger_(std::move(logger)),
        client_(std::move(client)),
        options_(options) {}

  void Handle(InternalContext& c, const LeaderFunc& body) const override {
    auto leader = haService_->GetLeaderFromConfig(c);
    if (!leader) {
      logger_->Errorfc(c, "Failed to retrieve leader with error: %v", leader.error());
      WriteServerError(c, c.ResponseWriter(), *logger_, "after attempting to retrieve leader");
      return;
    }
    if (leader->record.NodeId == nodeId_) {
      handleAsLeader(c, body);
      return;
    }
    handleAsFollower(c, leader->record);
  }

 private:
  void handleAsLeader(InternalContext& c, const LeaderFunc& body) const {
    logger_->Debugfc(c, "Self %s is leader -> handling", selfAddress_);
    body(c);
  }

  void handleAsFollower(InternalContext& c, const LeaderDetails& leader) const {
    logger_->Debugfc(c, "Self %s is NOT leader -> forwarding to leader %v", selfAddress_, leader);
    platform::http::Request& r = c.Request();
    int64_t revision = 0;
    auto reply = forwardRequestToLeader(c, r, leader, revision);
    if (!reply) {
      logger_->Errorfc(c, "Failed to forward request to leader %v with error: %v", leader,
                       reply.error());
      WriteServerError(c, c.ResponseWriter(), *logger_,
                       "after attempting to forward request to leader as follower");
      return;
    }
    logger_->Debugfc(c, "Received response from router with status code %d for request for %s",
                     reply->status, r.Target());
    // Read to its end and closed whatever follows.
    auto body = commons::io::ReadAll(*reply->body, {.limit = kMaxForwardedBody});
    reply->body->Close();
    const int status = reply->status;
    if (status >= 500 && status <= 599) {
      if (reportsLeaderFailure(status)) haService_->ReportErrorToDaemon(c, revision);
      const std::string text = body ? *body : std::string();
      logger_->Warningfc(c, "Received error from leader/router with code %d and payload %s", status,
                         std::string_view(text).substr(0, kWarnBodyBytes));
      WriteServerError(c, c.ResponseWriter(), *logger_, "after reporting leader error to daemon");
      return;
    }
    if (status < 200 || status > 299) {
      logger_->Errorfc(c,
                       "Received response with unexpected error code %d from leader/router %v. "
                       "Response body: %s",
                       status, leader, body ? *body : std::string());
      WriteServerError(c, c.ResponseWriter(), *logger_,
                       "after attempting to read response body from leader");
      return;
    }
    if (!body) {
      logger_->Errorfc(c, "Failed to read response body from leader %v with error: %v", leader,
                       body.error());
      WriteServerError(c, c.ResponseWriter(), *logger_,
                       "after attempting to read response body from leader");
      return;
    }
    sendResponseBackToClient(c, *reply, *body);
  }

  // The router answers 502, 503 or 504 when it could not deliver; other 5xx come from a live
  // leader (a refused delete, a store error) and must not make this node take over.
  static bool reportsLeaderFailure(int status) {
    return status == 502 || status == 503 || status == 504;
  }

  commons::Result<platform::curl::Response> forwardRequestToLeader(InternalContext& c,
                                                                   platform::http::Request& r,
                                                                   const LeaderDetails& leader,
                                                                   int64_t& revision) const {
    platform::curl::Exchange exchange;
    exchange.url = routerUrl_ + "/ferrant" + r.Target();
    exchange.method = r.Method();
    exchange.body = std::make_unique<BorrowedReader>(r.Body());
    if (r.ContentLength() >= 0) exchange.content_length = r.ContentLength();
    // Detached from the caller, bounded by its own deadline.
    exchange.ctx = commons::Context::Background();
    exchange.kind = platform::curl::CallKind::kControl;
    exchange.deadline = commons::Clock::now() + options_.forwardTimeout;
    if (auto added = commons::http::header::AddAll(
            &exchange.headers,
            &static_cast<const commons::http::header::Header&>(
                p2p::common::authentication::WithoutFramingHeaders(r.Headers(), false)));
        !added) {
      return commons::Unexpected(
          commons::Errorf("failed to create request for sending to leader: %w", added.error()));
    }
    exchange.headers.Set("X-Tarvos-Route-To", leader.NodeId);
    revision = haService_->GetRevision(c);
    logger_->Debugfc(c, "Sending route request to %s with node id %s using revision %d",
                     exchange.url, leader.NodeId, revision);
    return client_->Do(std::move(exchange));
  }

  void sendResponseBackToClient(InternalContext& c, const platform::curl::Response& reply,
                                const std::string& body) const {
    platform::http::ResponseWriter& w = c.ResponseWriter();
    const bool keepLength = c.Request().Method() == "HEAD" || reply.status == 304;
    (void)commons::http::header::AddAll(
        &w.Headers(),
        &static_cast<const commons::http::header::Header&>(
            p2p::common::authentication::WithoutFramingHeaders(reply.headers, keepLength)));
    w.SetStatus(reply.status);
    if (auto written = w.Write(body); !written) {
      logger_->Errorfc(c, "Failed to write response back to client %s as follower with error: %v",
                       c.Request().RemoteAddr(), written.error());
    }
  }

  // The request's body, read by the exchange while the handler keeps the request.
  class BorrowedReader final : public commons::io::Reader {
   public:
    explicit BorrowedReader(commons::io::Reader& inner) : inner_(inner) {}
    commons::Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }

   private:
    commons::io::Reader& inner_;
  };

  static constexpr size_t kWarnBodyBytes = 100;
  // The leader's REST answers are small records and lists; a runaway body is cut off.
  static constexpr int64_t kMaxForwardedBody = int64_t{256} << 20;

  const std::string nodeId_;
  const std::string selfAddress_;
  const std::string routerUrl_;
  const p2p::tracker::service::ha::HaServicePtr haService_;
  const commons::log::LoggerPtr logger_;
  const HttpClientPtr client_;
  const HaRestOptions options_;
};

class CurlHttpClient final : public p2p::common::authentication::HttpClient {
 public:
  explicit CurlHttpClient(int64_t maxConnectionsPerHost)
      : limiter_(std::make_shared<platform::curl::HostLimiter>(
            static_cast<int>(std::max<int64_t>(1, maxConnectionsPerHost)))) {}

  commons::Result<platform::curl::Response> Do(platform::curl::Exchange request) override {
    auto origin = platform::curl::ParseOrigin(request.url);
    if (!origin) return commons::Unexpected(std::move(origin).error());
    commons::Context waitCtx = request.ctx;
    commons::CancelFunc cancel;
    if (request.deadline)
      std::tie(waitCtx, cancel) = commons::WithDeadline(waitCtx, *request.deadline);
    auto slot = limiter_->Acquire(waitCtx, origin->Key());
    if (cancel) cancel();
    if (!slot) return commons::Unexpected(std::move(slot).error());
    auto hold = std::make_shared<platform::curl::HostSlot>(std::move(*slot));
    return platform::curl::Send(settings_, std::move(hold), std::move(request));
  }

 private:
  const std::shared_ptr<platform::curl::HostLimiter> limiter_;
  const platform::curl::TransportSettings settings_{};
};

}  // namespace

HaRestHandlerPtr NewHaRestHandler(std::string nodeId, std::string selfAddress,
                                  std::string routerUrl,
                                  p2p::tracker::service::ha::HaServicePtr haService,
                                  commons::log::LoggerPtr logger, HttpClientPtr client,
                                  HaRestOptions options) {
  return std::make_shared<HaRestHandlerImpl>(std::move(nodeId), std::move(selfAddress),
                                             std::move(routerUrl), std::move(haService),
                                             std::move(logger), std::move(client), options);
}

HttpClientPtr NewHttpClient(int64_t maxConnectionsPerHost) {
  return std::make_shared<CurlHttpClient>(maxConnectionsPerHost);
}

void WriteServerError(const commons::Context& ctx, platform::http::ResponseWriter& w,
                      commons::log::Logger& logger, std::string_view words) {
  w.Headers().Set("Content-Type", "application/json");
  w.SetStatus(500);
  if (auto written = w.Write(p2p::common::errors::GetInternalServerErrorResponseBytes());
      !written) {
    logger.Errorfc(ctx, "Failed to write response %s: %v", words, written.error());
  }
}

}  // namespace p2p::tracker::rest
