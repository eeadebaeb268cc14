#include "access/client/rest/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "access/client/logging/logger.h"
#include "access/client/models/json_fields.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::rest {
namespace {

namespace curl = ::platform::curl;
using commons::Errorf;
using commons::http::header::Header;


// What the error of a failed status carries.
struct StatusCodePayload {
  int value;
};

// One process-wide client: what its first build fixed.
struct Transport {
  bool verify_certificate = true;
  std::chrono::seconds dial{kDialTimeoutDefault};
  bool proxied = false;
};
using TransportPtr = std::shared_ptr<const Transport>;

// The process-wide state of the layer; leaked on purpose, it lives until the process ends.
struct Registry {
  std::mutex mu;
  // The first build of each kind decides the client's verification; a verifying build after an
  // insecure first one gets the verifying sibling.
  TransportPtr direct;
  TransportPtr direct_verifying;
  TransportPtr proxied;
  TransportPtr proxied_verifying;
  // Where the proxied clients point; replaced whole, so a request sees old or new settings.
  std::shared_ptr<const curl::ProxySettings> proxy;
  ProxyConfigFunc proxy_config;
  TransportLimits limits;
};

Registry& State() {
  static Registry* registry = new Registry;
  return *registry;
}

// The client for a build, made on first use; `first` and `verifying` are the registry's slots of
// one kind. Called under the registry's lock.
TransportPtr Pick(TransportPtr& first, TransportPtr& verifying, bool insecure,
                  std::chrono::seconds dial, bool proxied) {
  if (!first) first = std::make_shared<const Transport>(Transport{!insecure, dial, proxied});
  if (first->verify_certificate || insecure) return first;
  if (!verifying) verifying = std::make_shared<const Transport>(Transport{true, dial, proxied});
  return verifying;
}

std::string BasicCredentials(const std::string& user, const std::string& pass) {
  std::string token = commons::crypto::primitives::Base64UrlEncode(user + ":" + pass, true);
  // The standard alphabet, as "Basic" asks for.
  for (char& c : token) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return "Basic " + token;
}

class HTTPClientImpl final : public HTTPClient {
 public:
  HTTPClientImpl() = default;
  HTTPClientImpl(TransportPtr client, std::string user, std::string pass, bool proxy,
                 std::chrono::seconds dial, bool insecure)
      : Client(std::move(client)),
        UserName(std::move(user)),
        Pass(std::move(pass)),
        ProxyEnable(proxy),
        DialTime(dial),
        sslInsecure(insecure) {}

  std::unique_ptr<HTTPClient> Build() override {
    Registry& r = State();
    ProxyConfigFunc source;
    {
      std::lock_guard lock(r.mu);
      source = r.proxy_config;
    }
    // The settings function is the caller's code: it runs outside the lock.
    std::optional<ProxyConfig> proxy;
    if (source && ProxyEnable) {
      auto [configured, config] = source();
      if (configured) proxy = std::move(config);
    }
    TransportPtr client;
    if (proxy) {
      auto settings = ProxyOf(*proxy);
      if (!settings) {
        auto failed = std::make_unique<HTTPClientImpl>(nullptr, UserName, Pass, ProxyEnable,
                                                       DialTime, sslInsecure);
        failed->buildError = settings.error();
        return failed;
      }
      std::lock_guard lock(r.mu);
      client = Pick(r.proxied, r.proxied_verifying, sslInsecure, DialTime, true);
      r.proxy = std::move(*settings);
    } else {
      std::lock_guard lock(r.mu);
      client = Pick(r.direct, r.direct_verifying, sslInsecure, DialTime, false);
    }
    return std::make_unique<HTTPClientImpl>(std::move(client), UserName, Pass, ProxyEnable,
                                            DialTime, sslInsecure);
  }

  HTTPClient& CustomDialTimeout(int seconds) override {
    DialTime = std::chrono::seconds(seconds);
    return *this;
  }

  HttpResult Delete(const std::string& url, const std::string&, const Header& headers) override {
    return execute("DELETE", url, kJsonContentType, std::nullopt, headers, commons::Context::Background());
  }

  HttpResult Get(const std::string& url, const Header& headers) override {
    return execute("GET", url, kJsonContentType, std::nullopt, headers, commons::Context::Background());
  }

  HttpResult GetWithCancel(const std::string& url, const Header& headers,
                           const commons::Context& cancel) override {
    return execute("GET", url, kJsonContentType, std::nullopt, headers, cancel);
  }

  HttpResult Head(const std::string& url, const Header& headers) override {
    return execute("HEAD", url, kJsonContentType, std::nullopt, headers, commons::Context::Background());
  }

  HTTPClient& Password(std::string pass) override {
    Pass = std::move(pass);
    return *this;
  }

  HttpResult Patch(const std::string& url, const std::string& contentType, std::string body,
                   const Header& headers) override {
    return execute("PATCH", url, contentType, std::move(body), headers,
                   commons::Context::Background());
  }

  HttpResult Post(const std::string& url, const std::string& contentType, std::string body,
                  const Header& headers) override {
    return execute("POST", url, contentType, std::move(body), headers,
                   commons::Context::Background());
  }

  HTTPClient& Proxy(bool enabled) override {
    if (enabled) ProxyEnable = true;
    return *this;
  }

  HttpResult Put(const std::string& url, const std::string& contentType, std::string body,
                 const Header& headers) override {
    return execute("PUT", url, contentType, std::move(body), headers,
                   commons::Context::Background());
  }

  HttpResult Send(const commons::Context& ctx, const std::string& method, const std::string& url,
                  const std::string& contentType, std::optional<std::string> body,
                  const Header& headers) override {
    return execute(method, url, contentType, std::move(body), headers, ctx);
  }

  HTTPClient& SetInsecure(bool insecure) override {
    if (insecure) sslInsecure = true;
    return *this;
  }

  HTTPClient& User(std::string name) override {
    UserName = std::move(name);
    return *this;
  }

  commons::Status Close() override { return {}; }

 private:
  // The proxy of a configuration, or an error when no proxy address can be formed.
  static commons::Result<std::shared_ptr<const curl::ProxySettings>> ProxyOf(
      const ProxyConfig& config) {
    std::string url = "http://" + config.Host + ":" + std::to_string(config.Port);
    // The host must be the whole host of the URL: text that reads as credentials, a path or a
    // port of its own would point the client elsewhere.
    auto origin = curl::ParseOrigin(url);
    curl::TransportSettings parsed;
    if (!origin || origin->host != commons::stringutil::ToLowerAscii(config.Host) ||
        origin->port != config.Port || !curl::ApplyProxy({url, "", ""}, &parsed)) {
      auto err =
          Errorf(commons::kinds::kInvalidArgument,
                 "cannot form a proxy address of host %q and port %d", config.Host, config.Port);
      logging::GetLogger()->Errorf(commons::Context::Background(), "%v", err);
      return commons::Unexpected(std::move(err));
    }
    // Credentials as user information would: the password only with a user name.
    auto proxy = std::make_shared<curl::ProxySettings>();
    proxy->url = parsed.proxy_url;
    if (!config.User.empty()) {
      proxy->username = config.User;
      proxy->password = config.Password;
    }
    return std::shared_ptr<const curl::ProxySettings>(std::move(proxy));
  }

  curl::TransportSettings Settings() const {
    Registry& r = State();
    curl::TransportSettings s;
    std::shared_ptr<const curl::ProxySettings> proxy;
    {
      std::lock_guard lock(r.mu);
      s.stall_period = r.limits.stall;
      s.tls_handshake_timeout = r.limits.tls_handshake;
      s.head_timeout = r.limits.response_header;
      if (Client->proxied) proxy = r.proxy;
    }
    s.verify_certificate = Client->verify_certificate;
    s.connect_timeout = Client->dial;
    if (proxy) {
      s.proxy_url = proxy->url;
      s.proxy_username = proxy->username;
      s.proxy_password = proxy->password;
    }
    return s;
  }

  HttpResult execute(const std::string& method, const std::string& url,
                     const std::string& contentType, std::optional<std::string> body,
                     const Header& headers, const commons::Context& ctx) {
    HttpResult out;
    if (buildError) {
      out.Err = *buildError;
      return out;
    }
    if (!Client) {
      out.Err = Errorf(commons::kinds::kFailedPrecondition, "%s %q: http client is not built",
                       curl::OperationName(method), url);
      return out;
    }
    Header sent;
    if (!contentType.empty()) sent.Set("Content-Type", contentType);
    for (const auto& [name, values] : headers) {
      sent.Del(name);
      for (const auto& value : values) sent.Add(name, value);
    }
    if (!UserName.empty() || !Pass.empty()) {
      sent.Set("Authorization", BasicCredentials(UserName, Pass));
    }
    curl::Exchange exchange;
    exchange.method = method;
    exchange.url = url;
    exchange.headers = std::move(sent);
    if (body) {
      exchange.content_length = static_cast<int64_t>(body->size());
      exchange.body = std::make_unique<commons::io::StringReader>(std::move(*body));
    }
    exchange.ctx = ctx;
    exchange.kind = curl::CallKind::kTransfer;
    auto reply = curl::SendFollowingRedirects(Settings(), std::move(exchange), {});
    if (!reply) {
      out.Err = reply.error();
      return out;
    }
    int status = reply->status;
    out.Response = std::move(*reply);
    if (status >= 400) {
      out.Err = commons::Error(kFailedStatus, "Failed to access :" + url +
                                                  " return status code : " + std::to_string(status))
                    .WithPayload(StatusCodePayload{status});
    }
    return out;
  }

  TransportPtr Client;
  std::string UserName;
  std::string Pass;
  bool ProxyEnable = false;
  std::chrono::seconds DialTime{kDialTimeoutDefault};
  bool sslInsecure = false;
  // Why Build could not make this client; its requests fail with it.
  std::optional<commons::Error> buildError;
};

}  // namespace

void to_json(nlohmann::json& j, const ProxyConfig& c) {
  j = {{"enable", c.Enable}, {"key", c.Key},   {"host", c.Host},
       {"port", c.Port},     {"user", c.User}, {"password", c.Password}};
}

void from_json(const nlohmann::json& j, ProxyConfig& c) {
  using models::ReadIfPresent;
  ReadIfPresent(j, "enable", c.Enable);
  ReadIfPresent(j, "key", c.Key);
  ReadIfPresent(j, "host", c.Host);
  ReadIfPresent(j, "port", c.Port);
  ReadIfPresent(j, "user", c.User);
  ReadIfPresent(j, "password", c.Password);
}

void SetProxyConfig(ProxyConfigFunc fn) {
  Registry& r = State();
  std::lock_guard lock(r.mu);
  r.proxy_config = std::move(fn);
}

std::optional<int> StatusCodeOf(const commons::Error& err) {
  if (const auto* code = err.FindPayload<StatusCodePayload>()) return code->value;
  return std::nullopt;
}

HTTPClientPtr HttpClient() { return std::make_unique<HTTPClientImpl>(); }

void CloseQuietly(HttpResult& result) {
  if (result.Response && result.Response->body) result.Response->body->Close();
}

void WaitAndExit() {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetTransportLimitsForTest(TransportLimits limits) {
  Registry& r = State();
  std::lock_guard lock(r.mu);
  r.limits = limits;
}

void ResetHttpClientsForTest() {
  Registry& r = State();
  std::lock_guard lock(r.mu);
  r.direct.reset();
  r.direct_verifying.reset();
  r.proxied.reset();
  r.proxied_verifying.reset();
  r.proxy.reset();
  r.proxy_config = nullptr;
  r.limits = TransportLimits{};
}

}  // namespace access_client::rest
