#include "ferrant/httpclient/httpclient.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/http/header/header.h"
#include "ferrant/httpclient/httpclient_impl.h"
#include "ferrant/log/service_logger.h"
#include "platform/curl/host_limiter.h"
#include "platform/curl/transfer.h"

namespace ferrant::httpclient {
namespace {

using commons::Error;
using commons::Errorf;
using commons::Result;
using commons::Unexpected;
namespace kinds = commons::kinds;
namespace curl = ::platform::curl;

constexpr const char* kUserAgent = "tarvos-ferrant/1.0";
constexpr std::chrono::milliseconds kFirstRetryPause{100};
constexpr std::chrono::milliseconds kRetryPauseLimit{15000};

class ClientImpl : public HttpClient {
 public:
  explicit ClientImpl(ClientOptions options)
      : sleep_(std::move(options.sleep)), control_deadline_(options.control_deadline) {
    settings_.verify_certificate = options.verify_certificate;
    settings_.stall_period = std::max(options.stall_period, std::chrono::seconds(1));
    if (options.max_connections_per_host > 0) {
      limiter_ = std::make_shared<curl::HostLimiter>(options.max_connections_per_host);
    }
    if (options.proxy) {
      if (auto st = curl::ApplyProxy(*options.proxy, &settings_); !st) {
        proxy_error_ = st.error();
      } else if (settings_.proxy_username.empty() || settings_.proxy_password.empty()) {
        settings_.proxy_username.clear();
        settings_.proxy_password.clear();
      }
    }
    if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  Result<Response> DoRequest(const commons::Context& ctx, CallKind kind, std::string_view method,
                             std::string_view url, commons::io::ReaderPtr body,
                             std::optional<int64_t> content_length,
                             const std::map<std::string, std::string>* headers,
                             int retry) override {
    auto request = createRequest(method, url, std::move(body), content_length, headers);
    if (!request) {
      return Unexpected(
          Errorf(request.error().kind(), "can't create request: %w", request.error()));
    }
    request->kind = kind;
    return doInternal(ctx, std::move(*request), retry);
  }

  Result<Response> Do(const commons::Context& ctx, Request request, int retry) override {
    return doInternal(ctx, std::move(request), retry);
  }

 private:
  Result<Response> doInternal(const commons::Context& ctx, Request request, int retry) {
    request.headers.Set("User-Agent", kUserAgent);
    if (retry < 1) return send(ctx, std::move(request));
    return doWithRetry(ctx, std::move(request), retry);
  }

  Result<Response> doWithRetry(const commons::Context& ctx, Request request, int retry) {
    auto log = log::ServiceLogger();
    auto pause = kFirstRetryPause;
    // A body stream is spent by the first attempt, so only a request without one is sent again.
    bool resendable = request.body == nullptr;
    Result<Response> last = Unexpected(Errorf(kinds::kInternal, "no attempt made"));
    for (int attempt = 1; attempt <= retry; ++attempt) {
      Request copy{request.method,         request.url, request.headers, nullptr,
                   request.content_length, request.kind};
      if (attempt == 1) copy.body = std::move(request.body);
      last = send(ctx, std::move(copy));
      if (last && last->status >= 200 && last->status <= 299) return last;
      std::optional<Error> err;
      int status = 0;
      if (last) {
        status = last->status;
      } else {
        err = last.error();
      }
      log->Debugfc(commons::Context::Background(),
                   "Failed to make http request: %s with error: %v . Status code: %d. Retrying...",
                   request.url, err, status);
      if (attempt == retry || !resendable || ctx.Done()) break;
      if (last) last->body->Close();
      sleep_(pause);
      if (pause * 2 < kRetryPauseLimit) pause *= 2;
    }
    std::string err_text = last ? std::string("<nil>") : last.error().message();
    log->Errorfc(commons::Context::Background(), "%s",
                 "failed to make http request: " + request.url + " after " + std::to_string(retry) +
                     " retries. Error: " + err_text);
    return last;
  }

  // One request as the platform client sends it: redirects followed, each hop under the per-host
  // limit.
  Result<Response> send(const commons::Context& ctx, Request request) {
    std::string method = request.method.empty() ? "GET" : request.method;
    // A control call's deadline covers every hop of its redirects.
    std::optional<commons::Clock::time_point> deadline;
    if (request.kind == CallKind::kControl) deadline = commons::Clock::now() + control_deadline_;

    if (proxy_error_) {
      return Unexpected(Errorf(kinds::kInvalidArgument, "%s %q: %w", curl::OperationName(method),
                               request.url, *proxy_error_));
    }
    curl::HoldFunc hold;
    if (limiter_) {
      hold = [this, &ctx](const curl::Origin& origin) -> Result<std::shared_ptr<void>> {
        auto taken = limiter_->Acquire(ctx, origin.Key());
        if (!taken) return Unexpected(taken.error());
        return std::make_shared<curl::HostSlot>(std::move(*taken));
      };
    }
    return curl::SendFollowingRedirects(
        settings_,
        curl::Exchange{method, std::move(request.url), std::move(request.headers),
                       std::move(request.body), request.content_length, ctx, request.kind,
                       deadline},
        hold);
  }

  curl::TransportSettings settings_;
  std::optional<Error> proxy_error_;
  std::shared_ptr<curl::HostLimiter> limiter_;
  std::function<void(std::chrono::milliseconds)> sleep_;
  std::chrono::milliseconds control_deadline_;
};

// The process-wide clients. Leaked on purpose: they live until the process ends.
struct Clients {
  std::mutex mu;
  std::unique_ptr<HttpClient> internal;
  std::unique_ptr<HttpClient> external;
};

Clients& Registry() {
  static Clients* clients = new Clients;
  return *clients;
}

}  // namespace

Result<Request> createRequest(std::string_view method, std::string_view url,
                              commons::io::ReaderPtr body, std::optional<int64_t> content_length,
                              const std::map<std::string, std::string>* headers) {
  std::string m = method.empty() ? "GET" : std::string(method);
  if (!commons::http::header::IsToken(m)) {
    return Unexpected(Errorf(kinds::kInvalidArgument, "failed to create a new request: %w",
                             Errorf(kinds::kInvalidArgument, "invalid method %q", m)));
  }
  std::string u(url);
  if (auto origin = curl::ParseOrigin(u); !origin) {
    return Unexpected(
        Errorf(kinds::kInvalidArgument, "failed to create a new request: %w", origin.error()));
  }
  Request request;
  request.method = std::move(m);
  request.url = std::move(u);
  request.body = std::move(body);
  request.content_length = content_length;
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) request.headers.Set(name, value);
  }
  return request;
}

std::unique_ptr<HttpClient> NewHttpClient(ClientOptions options) {
  return std::make_unique<ClientImpl>(std::move(options));
}

void InitInternalClient(bool skipVerifyCertificate, int maxConnectionsPerHost,
                        std::chrono::seconds stallPeriod) {
  Clients& clients = Registry();
  std::lock_guard lock(clients.mu);
  if (clients.internal) return;
  log::ServiceLogger()->Infofc(commons::Context::Background(), "Initializing internal http client");
  ClientOptions options;
  options.verify_certificate = !skipVerifyCertificate;
  options.max_connections_per_host = maxConnectionsPerHost;
  options.stall_period = stallPeriod;
  clients.internal = NewHttpClient(std::move(options));
}

void InitExternalClient(bool verifyCertificate, bool isProxyUsed, const ProxySettings& proxy,
                        std::chrono::seconds stallPeriod) {
  Clients& clients = Registry();
  std::lock_guard lock(clients.mu);
  if (clients.external) return;
  log::ServiceLogger()->Infofc(commons::Context::Background(), "Initializing external http client");
  ClientOptions options;
  options.verify_certificate = verifyCertificate;
  if (isProxyUsed) options.proxy = proxy;
  options.stall_period = stallPeriod;
  clients.external = NewHttpClient(std::move(options));
}

HttpClient& InternalClient() {
  Clients& clients = Registry();
  {
    std::lock_guard lock(clients.mu);
    if (clients.internal) return *clients.internal;
  }
  log::ServiceLogger()->Fatalfc(commons::Context::Background(),
                                "internal http client used before InitInternalClient");
  std::abort();
}

Result<HttpClient*> ExternalClient() {
  Clients& clients = Registry();
  std::lock_guard lock(clients.mu);
  if (!clients.external) {
    return Unexpected(
        Errorf(kinds::kFailedPrecondition,
               "external http client is not initialized: ferrant is not registered with "
               "Depotry yet"));
  }
  return clients.external.get();
}

void ResetClientsForTest() {
  Clients& clients = Registry();
  std::lock_guard lock(clients.mu);
  clients.internal.reset();
  clients.external.reset();
}

}  // namespace ferrant::httpclient
