#include "ferrant/services/registration/registration.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/io/reader.h"
#include "ferrant/log/logger.h"

namespace ferrant::services::registration {
namespace {

constexpr std::string_view kRegisterPath = "api/ferrant/register";

// Fills `out` from a JSON text or null; any other type fails.
bool TextField(const nlohmann::json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

commons::Error DecodeError(std::string_view why) {
  return commons::Errorf("registration response can't be read from: %s", why);
}

}  // namespace

std::chrono::seconds RetryPause(int attempt) {
  return std::chrono::seconds(std::min<int64_t>(2 * static_cast<int64_t>(attempt), 60));
}

commons::Result<std::string> RegistrationUrl(std::string_view baseUrl) {
  return config::JoinBaseUrl(baseUrl, kRegisterPath);
}

std::string createRegistrationBody(const config::AppConfig& config, std::string_view version) {
  const auto& internal = config.GetFerrantInternalConfig();
  nlohmann::ordered_json body;
  body["internalBaseUrl"] = internal.GetInternalURL();
  body["externalBaseUrl"] = internal.GetExternalURL();
  body["version"] = std::string(version);
  return body.dump();
}

commons::Result<FerrantRegistrationResponse> DecodeRegistrationResponse(std::string_view body) {
  nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return commons::Unexpected(DecodeError("the reply is not JSON"));
  FerrantRegistrationResponse reply;
  if (json.is_null()) return reply;
  if (!json.is_object()) return commons::Unexpected(DecodeError("the reply is not a JSON object"));
  if (!TextField(json, "externalUrl", &reply.externalUrl) ||
      !TextField(json, "serviceId", &reply.serviceId)) {
    return commons::Unexpected(DecodeError("a text field holds another type"));
  }
  auto proxy = json.find("defaultProxy");
  if (proxy == json.end() || proxy->is_null()) return reply;
  if (!proxy->is_object()) {
    return commons::Unexpected(DecodeError("defaultProxy is not an object"));
  }
  Proxy& p = reply.defaultProxy;
  if (!TextField(*proxy, "host", &p.host) || !TextField(*proxy, "username", &p.username) ||
      !TextField(*proxy, "password", &p.password)) {
    return commons::Unexpected(DecodeError("a defaultProxy text field holds another type"));
  }
  auto port = proxy->find("port");
  if (port != proxy->end() && !port->is_null()) {
    if (!port->is_number_integer()) {
      return commons::Unexpected(DecodeError("defaultProxy port is not an integer"));
    }
    p.port = port->get<int64_t>();
  }
  return reply;
}

ProxyChoice ChooseProxy(const Proxy& proxy) {
  ProxyChoice choice;
  if (proxy.host.empty() || proxy.port == 0) {
    log::Infof("proxy configuration not detected. using direct http");
    return choice;
  }
  choice.isProxyUsed = true;
  choice.settings.url = commons::Sprintf("http://%s:%d", proxy.host, proxy.port);
  log::Infof("ferrant is using proxy server: %s", choice.settings.url);
  // Kept apart from the URL so that ":", "@" or "/" in them cannot change the proxy's address.
  if (!proxy.username.empty() && !proxy.password.empty()) {
    choice.settings.username = proxy.username;
    choice.settings.password = proxy.password;
    log::Infof("basic authentication will be used against proxy server");
  } else {
    log::Infof("proxy configured with no authentication");
  }
  return choice;
}

commons::Status RegisterFerrant(const commons::Context& ctx, const config::AppConfig& config,
                                std::string_view version, RegistrationOptions options) {
  if (!options.fatal) options.fatal = config::DefaultFatalHandler();
  if (!options.sleep) options.sleep = [&ctx](std::chrono::seconds d) { (void)ctx.SleepFor(d); };
  if (!options.initExternalClient) {
    options.initExternalClient = [&config](bool verify, bool isProxyUsed,
                                           const httpclient::ProxySettings& proxy) {
      std::chrono::seconds stall(config.GetFerrantInternalConfig().GetHttpClientStallTimeoutSecs());
      httpclient::InitExternalClient(verify, isProxyUsed, proxy, stall);
    };
  }
  auto fatal = [&options](const std::string& message) {
    options.fatal(message);
    return commons::Status(commons::Unexpected(commons::Errorf("%s", message)));
  };

  auto url = RegistrationUrl(config.GetDepoConfig().GetBaseUrl());
  if (!url) return fatal("Invalid Depotry base url");
  httpclient::HttpClient& client =
      options.client != nullptr ? *options.client : httpclient::InternalClient();

  httpclient::Response reply;
  for (int attempt = 0;; ++attempt) {
    if (auto alive = ctx.Check(); !alive) return alive;
    std::string body = createRegistrationBody(config, version);
    log::Infof("Initializing Ferrant registration");
    log::Infof("url: %s", *url);
    const std::map<std::string, std::string> headers = {
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer " + config.GetDepoConfig().GetAccessToken()},
    };
    auto size = static_cast<int64_t>(body.size());
    auto sent = client.DoRequest(ctx, httpclient::CallKind::kControl, "POST", *url,
                                 std::make_unique<commons::io::StringReader>(std::move(body)), size,
                                 &headers, 0);
    auto pause = RetryPause(attempt);
    if (!sent) {
      log::Errorf("something went wrong during registration. Retrying...");
      options.sleep(pause);
      continue;
    }
    int status = sent->status;
    if (status == 200) {
      reply = std::move(*sent);
      break;
    }
    if (status == 401) {
      sent->body->Close();
      return fatal("ferrant token is unauthorized or invalid. Aborting");
    }
    if (status == 503) {
      log::Warnf("Depotry is unavailable. Retrying...");
    } else if (status == 403) {
      log::Warnf("ferrant registration request was forbidden. Retrying...");
    } else {
      log::Errorf("failed to register with status code: %v ", status);
      auto text = commons::io::ReadAll(*sent->body);
      if (text) {
        log::Errorf("%s", *text);
      } else {
        log::Errorf("Failed to read registration response");
      }
    }
    sent->body->Close();
    options.sleep(pause);
  }

  auto text = commons::io::ReadAll(*reply.body);
  reply.body->Close();
  if (auto alive = ctx.Check(); !alive) return alive;  // stopping, not a broken reply
  if (!text) return fatal("Failed to read registration response");
  auto decoded = DecodeRegistrationResponse(*text);
  if (!decoded) return fatal(decoded.error().message());
  ProxyChoice proxy = ChooseProxy(decoded->defaultProxy);
  options.initExternalClient(true, proxy.isProxyUsed, proxy.settings);
  log::Infof("ferrant registered successfully.");
  return {};
}

}  // namespace ferrant::services::registration
