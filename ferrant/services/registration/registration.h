// Registration of ferrant with the Depotry instance it serves: POSTs its internal and external base
// URLs and version label to "api/ferrant/register" under Depotry's base URL until Depotry accepts,
// then creates the external HTTP client with the proxy Depotry names (or none) and the configured
// stall period.
//
//   SpawnDetached([ctx, config] { registration::RegisterFerrant(ctx, *config, kVersion); });
//
// Each attempt is a control call. Retries on transport failures (a silent Depotry included) and on
// any status but 200 and 401, pausing min(2n, 60) s after failed attempt n (0, 2, 4, ... 60), until
// the context ends (the service stops): then it gives up with the context's error. The bearer token
// is read from the connection file at every attempt, so a Reload takes effect. A 401, an unparsable
// base URL and a 200 reply that cannot be read or decoded are fatal. Neither the access token nor
// the proxy password is ever logged.
//
// Thread safety: one task runs it, once per process; it shares only the configuration and the
// internal HTTP client, both safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "ferrant/config/app_config.h"
#include "ferrant/httpclient/httpclient.h"

namespace ferrant::services::registration {

// The "defaultProxy" of Depotry's reply.
struct Proxy {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
};

struct FerrantRegistrationResponse {
  std::string externalUrl;
  Proxy defaultProxy;
  std::string serviceId;
};

// The seams of the task; every empty member takes the process's own behaviour.
struct RegistrationOptions {
  // Default: the internal HTTP client.
  httpclient::HttpClient* client = nullptr;
  // Default: sleeps on the context, so that its end cuts the pause short.
  std::function<void(std::chrono::seconds)> sleep;
  // Receives the full fatal message. Default: logged at fatal level, exit status 1. When it
  // returns, RegisterFerrant returns that message as its error.
  config::FatalHandler fatal;
  // Default: httpclient::InitExternalClient with the configured stall period.
  std::function<void(bool verifyCertificate, bool isProxyUsed, const httpclient::ProxySettings&)>
      initExternalClient;
};

// Runs until Depotry accepts the registration (ok), a fatal condition (the fatal handler's
// message, only reached when the handler returns) or the end of the context (its error).
commons::Status RegisterFerrant(const commons::Context& ctx, const config::AppConfig& config,
                                std::string_view version, RegistrationOptions options = {});

// The JSON body {"internalBaseUrl","externalBaseUrl","version"}.
std::string createRegistrationBody(const config::AppConfig& config, std::string_view version);

// Decodes Depotry's reply (keys absent or null give empty values; a value of the wrong type or
// text that is no JSON fails with "registration response can't be read from: <cause>").
commons::Result<FerrantRegistrationResponse> DecodeRegistrationResponse(std::string_view body);

// The proxy the external client must use for this reply; isProxyUsed false means direct.
struct ProxyChoice {
  bool isProxyUsed = false;
  httpclient::ProxySettings settings;
};
ProxyChoice ChooseProxy(const Proxy& proxy);

// The registration address: "api/ferrant/register" path-joined (cleaned) to the base URL's path.
commons::Result<std::string> RegistrationUrl(std::string_view baseUrl);

// Pause after failed attempt n: min(2n, 60) seconds.
std::chrono::seconds RetryPause(int attempt);

}  // namespace ferrant::services::registration
