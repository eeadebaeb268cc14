// The access client's HTTP layer: a fluent builder over process-wide clients, one direct and one
// through the configured proxy.
//
//   auto client = HttpClient()->Proxy(proxyEnabled).Build();
//   HttpResult r = client->Get(url, headers);
//   if (r.Err) ...;            // r.Response is still there for a status of 400 or above
//
// Each process-wide client is created by the first Build that asks for it and keeps that build's
// dial time-out. TLS verification: a client made by an insecure first build serves only builds
// that ask for no verification; a build that asks for verification gets a verifying client of
// its own (created once), never one that skips the check.
//
// Every request opens its own connection and closes it after the reply. Connecting may take the
// dial time-out (60 s unless set), a TLS handshake 300 s more, the reply head 300 s after the
// request was sent; there is no overall time-out, but a transfer that moves no byte for 300 s
// fails. Send and GetWithCancel follow the caller's context (cancel and deadline) as well; the
// other requests end only at those limits. Redirects are followed; Authorization and proxy
// credentials never go to another host.
// No proxy is taken from the environment. The proxy's user and password travel apart from its
// URL and are never logged. A proxy host that forms no address fails Build's client: every request
// of it returns that error, and nothing is sent.
//
// A reply of status 400 or above comes back with the error "Failed to access :<url> return
// status code : <status>", which carries the status (StatusCodeOf); the caller still closes the
// reply (destroying it does).
//
// Thread safety: the builder and a built client belong to one task at a time (a built client may
// be shared for requests once no setter is called on it any more); everything process-wide is
// safe from any thread. Re-pointing the proxied client at new settings is atomic for requests in
// flight: each uses either the old or the new proxy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/http/header/header.h"
#include "platform/curl/transfer.h"

namespace access_client::rest {

inline constexpr std::chrono::seconds kDialTimeoutDefault{60};
// The content type of the REST layer's requests.
inline constexpr const char* kJsonContentType = "application/json";

// JSON keys "enable", "key", "host", "port", "user", "password". The HTTP layer reads Host, Port,
// User and Password.
struct ProxyConfig {
  bool Enable = false;
  std::string Key;
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
};
void to_json(nlohmann::json& j, const ProxyConfig& c);
void from_json(const nlohmann::json& j, ProxyConfig& c);

// Whether a proxy is configured, and its settings.
using ProxyConfigFunc = std::function<std::pair<bool, ProxyConfig>()>;

// Installs the process-wide source of proxy settings (an empty function: none).
void SetProxyConfig(ProxyConfigFunc fn);

using HttpResponse = ::platform::curl::Response;

// What a request gives: a reply, an error, or both for a status of 400 or above.
struct HttpResult {
  std::optional<HttpResponse> Response;
  std::optional<commons::Error> Err;
};

// The error of a reply of status 400 or above.
inline const commons::ErrorKind kFailedStatus{"failed status", commons::Code::kUnknown};
// The reply status an error of the HTTP layer carries, also through wraps.
std::optional<int> StatusCodeOf(const commons::Error& err);

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // A new client over one of the process-wide clients, carrying this builder's settings.
  virtual std::unique_ptr<HTTPClient> Build() = 0;
  virtual HTTPClient& CustomDialTimeout(int seconds) = 0;
  // Sends "application/json" as the content type whatever is passed.
  virtual HttpResult Delete(const std::string& url, const std::string& contentType,
                            const commons::http::header::Header& headers) = 0;
  virtual HttpResult Get(const std::string& url, const commons::http::header::Header& headers) = 0;
  // Abandons the request, reply body included, once `cancel` ends.
  virtual HttpResult GetWithCancel(const std::string& url,
                                   const commons::http::header::Header& headers,
                                   const commons::Context& cancel) = 0;
  virtual HttpResult Head(const std::string& url, const commons::http::header::Header& headers) = 0;
  virtual HTTPClient& Password(std::string pass) = 0;
  virtual HttpResult Patch(const std::string& url, const std::string& contentType, std::string body,
                           const commons::http::header::Header& headers) = 0;
  virtual HttpResult Post(const std::string& url, const std::string& contentType, std::string body,
                          const commons::http::header::Header& headers) = 0;
  // True sets the flag; false leaves it as it is.
  virtual HTTPClient& Proxy(bool enabled) = 0;
  virtual HttpResult Put(const std::string& url, const std::string& contentType, std::string body,
                         const commons::http::header::Header& headers) = 0;
  // Any method under the caller's context: the request, reply body included, ends when `ctx` is
  // cancelled or its deadline passes. No `body`: none is sent.
  virtual HttpResult Send(const commons::Context& ctx, const std::string& method,
                          const std::string& url, const std::string& contentType,
                          std::optional<std::string> body,
                          const commons::http::header::Header& headers) = 0;
  // True sets the flag; false leaves it as it is.
  virtual HTTPClient& SetInsecure(bool insecure) = 0;
  virtual HTTPClient& User(std::string name) = 0;
  // Does nothing.
  virtual commons::Status Close() = 0;
};

using HTTPClientPtr = std::unique_ptr<HTTPClient>;

// A builder with the dial time-out kDialTimeoutDefault. Requests on a builder that was never
// built fail.
HTTPClientPtr HttpClient();

// Closes the reply's body when there is one.
void CloseQuietly(HttpResult& result);

// Waits 2 s and ends the process with exit status 1.
[[noreturn]] void WaitAndExit();

// Limits of the process-wide clients, for tests: the stall bound (300 s), the TLS handshake and
// the reply head (300 s each).
struct TransportLimits {
  std::chrono::seconds stall{300};
  std::chrono::milliseconds tls_handshake{300'000};
  std::chrono::milliseconds response_header{300'000};
};
// Applies to requests sent afterwards.
void SetTransportLimitsForTest(TransportLimits limits);
// Forgets the process-wide clients, the proxy settings function and the limits. No request may
// be in flight.
void ResetHttpClientsForTest();

}  // namespace access_client::rest
