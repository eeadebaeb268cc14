#include "access/client/accounts/auth_services.h"

#include <optional>

#include <boost/url/parse.hpp>

#include "access/client/accounts/account_rest.h"
#include "access/client/models/service_version.h"
#include "access/client/rest/client_base.h"
#include "access/contracts/serviceregistry/topology_json.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/http/url/escape.h"
#include "commons/io/reader.h"
#include "commons/utils/stringutil/stringutil.h"

namespace access_client::accounts {
namespace {

// Decodes an authentication reply through UserAuth's reading order.
class UserAuthTarget final : public rest::Target {
 public:
  commons::Status Decode(std::string_view body) override { return auth.Read(body); }
  // An empty reply holds no user: "{}" read in the same order fails with "Unexpected model".
  commons::Status DecodeEmpty() override { return auth.Read("{}"); }
  models::UserAuth auth;
};

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute URL, lower-cased, with the scheme's default port filled
// in; none for anything else.
std::optional<Origin> OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  Origin o{commons::stringutil::ToLowerAscii(parsed->scheme()),
           commons::stringutil::ToLowerAscii(parsed->encoded_host()), std::string(parsed->port())};
  if (o.port.empty()) {
    if (o.scheme == "http") o.port = "80";
    if (o.scheme == "https") o.port = "443";
  }
  return o;
}

// Whether the admin token may go to `url`: it is one of the credentials' own services.
bool IsCredentialsOrigin(const join::AuthProviderCredentials& creds, std::string_view url) {
  auto target = OriginOf(url);
  if (!target) return false;
  for (const std::string* base : {&creds.GetAccessUrl(), &creds.GetBinMgrUrl()}) {
    if (base->empty()) continue;
    if (auto own = OriginOf(*base); own && *own == *target) return true;
  }
  return false;
}

class TopologyServiceImpl final : public TopologyService {
 public:
  TopologyServiceImpl(join::AuthProviderCredentialsPtr credentials,
                      const traceid_appender::TraceIdSupplier* supplier)
      : credentials(std::move(credentials)),
        traceIdSupplier(supplier
                            ? std::make_shared<const traceid_appender::TraceIdSupplier>(*supplier)
                            : nullptr) {}

  commons::Result<Topology> GetTopology(const commons::Context& ctx) const override {
    commons::http::header::Header headers;
    headers.Set("User-Agent", models::AgentText());
    if (!credentials->GetAdminToken().empty()) credentials->SetAuthHeader(headers);
    headers = rest::AppendTraceId(ctx, traceIdSupplier.get(), std::move(headers));
    auto result = credentials->GetHttpClient()->Send(
        ctx, "GET", credentials->GetAccessUrl() + "/api/v1/topology", "application/json",
        std::nullopt, headers);
    if (result.Err) {
      rest::CloseQuietly(result);
      return commons::Unexpected(*result.Err);
    }
    auto& response = *result.Response;
    if (response.status != 200) {
      rest::CloseQuietly(result);
      return commons::Unexpected(commons::Errorf("bad response status: %s", response.status_text));
    }
    auto body = commons::io::ReadAll(*response.body, {.limit = rest::kMaxReplyBody});
    rest::CloseQuietly(result);
    if (!body) {
      return commons::Unexpected(
          commons::Errorf("failed to read from response body: %v", body.error()));
    }
    auto info = access_contracts::serviceregistry::DecodeHeartbeatInfo(*body);
    if (!info) {
      return commons::Unexpected(
          commons::Errorf("failed to unmarshal response json: %v", info.error()));
    }
    Topology topology;
    topology.Services.assign(info->services().begin(), info->services().end());
    return topology;
  }

 private:
  join::AuthProviderCredentialsPtr credentials;
  std::shared_ptr<const traceid_appender::TraceIdSupplier> traceIdSupplier;
};

// The headers of the authentication and SSO calls: the admin bearer alone.
commons::http::header::Header BearerOnly(const join::AuthProviderCredentials& creds) {
  commons::http::header::Header headers;
  creds.SetAuthHeader(headers);
  return headers;
}

}  // namespace

commons::Result<models::UserResponse> AccessAuthService::AccessAuthenticate(
    const commons::Context& ctx, const std::string& userName, const std::string& password,
    const std::string& serviceId) const {
  auto body = internal::EncodeJson(models::BasicRequest{userName, password});
  if (!body) return commons::Unexpected(body.error());
  return authenticate(ctx, serviceId, std::move(*body));
}

commons::Result<models::UserResponse> AccessAuthService::AccessTokenAuthenticate(
    const commons::Context& ctx, const std::string& token, const std::string& serviceId) const {
  auto body = internal::EncodeJson(models::TokenAuthRequest{token});
  if (!body) return commons::Unexpected(body.error());
  return authenticate(ctx, serviceId, std::move(*body));
}

commons::Result<models::UserResponse> AccessAuthService::authenticate(const commons::Context& ctx,
                                                                      const std::string& serviceId,
                                                                      std::string body) const {
  UserAuthTarget target;
  auto created = rest::GetBaseClientOrPlain()->Create(
      ctx, AccessCreds->GetFullUrl(join::EndPointsType::kOpenIdAuth) + serviceId,
      *AccessCreds->GetHttpClient(), BearerOnly(*AccessCreds), "application/json", std::move(body),
      &target);
  if (!created) return commons::Unexpected(created.error());
  return target.auth.UserResp;
}

commons::Result<models::ImportResponse> ImportService::ImportUsers(
    const commons::Context& ctx, const models::AccessImportUsers& users) const {
  auto body = internal::EncodeJson(users);
  if (!body) return commons::Unexpected(body.error());
  models::ImportResponse reply;
  auto created = rest::GetBaseClientOrPlain()->Create(
      ctx, credentials->GetFullUrl(join::EndPointsType::kImport), *credentials->GetHttpClient(),
      internal::AdminHeaders(*credentials), "application/json", std::move(*body),
      rest::Into(reply).get());
  if (!created) return commons::Unexpected(created.error());
  return reply;
}

commons::Result<models::AccessSsoInfoResponse> AccessSsoService::AccessSsoInfo(
    const commons::Context& ctx, const std::string& serviceId,
    const std::string& serviceUrl) const {
  const std::string url =
      accessCredentials->GetFullUrl(join::EndPointsType::kOpenIdInfo) + serviceId +
      "?service_url=" +
      commons::http::url::QueryEscape(commons::crypto::primitives::Base64StdEncode(serviceUrl));
  auto headers = BearerOnly(*accessCredentials);
  headers.Set("Content-Type", "application/json");
  models::AccessSsoInfoResponse info;
  auto found = rest::GetBaseClientOrPlain()->Find(ctx, url, *accessCredentials->GetHttpClient(),
                                                  std::move(headers), rest::Into(info).get());
  if (!found) return commons::Unexpected(found.error());
  return info;
}

commons::Result<models::AccessSsoExchangeResponse> AccessSsoService::ExchangeToken(
    const commons::Context& ctx, const std::string& code, const std::string& serviceUrl,
    const std::string& tokenExchangeUrl) const {
  // The admin token must not follow a URL that came from elsewhere.
  if (!IsCredentialsOrigin(*accessCredentials, tokenExchangeUrl)) {
    return commons::Unexpected(commons::Errorf(
        commons::kinds::kPermissionDenied,
        "refusing to send the admin token to %q: not the access service's nor Depotry's address",
        tokenExchangeUrl));
  }
  using commons::http::url::QueryEscape;
  std::string form =
      "code=" + QueryEscape(code) + "&grant_type=" + QueryEscape("authorization_code") +
      "&redirect_url=" + QueryEscape(commons::crypto::primitives::Base64StdEncode(serviceUrl));
  models::AccessSsoExchangeResponse reply;
  auto created = rest::GetBaseClientOrPlain()->Create(
      ctx, tokenExchangeUrl, *accessCredentials->GetHttpClient(), BearerOnly(*accessCredentials),
      "application/x-www-form-urlencoded", std::move(form), rest::Into(reply).get());
  if (!created) return commons::Unexpected(created.error());
  return reply;
}

commons::Result<models::UserResponse> AccessSsoService::GetUserInfo(
    const commons::Context& ctx, const std::string& userToken,
    const std::string& userInfoUrl) const {
  commons::http::header::Header headers;
  headers.Set("Authorization", "Bearer " + userToken);
  models::UserResponse user;
  auto found =
      rest::GetBaseClientOrPlain()->Find(ctx, userInfoUrl, *accessCredentials->GetHttpClient(),
                                         std::move(headers), rest::Into(user).get());
  if (!found) return commons::Unexpected(found.error());
  return user;
}

std::shared_ptr<AccessAuthService> NewAccessAuthService(
    join::AuthProviderCredentialsPtr credentials) {
  return std::make_shared<AccessAuthService>(std::move(credentials));
}

std::shared_ptr<ImportService> NewAccessImportService(
    join::AuthProviderCredentialsPtr credentials) {
  return std::make_shared<ImportService>(std::move(credentials));
}

std::shared_ptr<AccessSsoService> NewAccessSsoService(
    join::AuthProviderCredentialsPtr credentials) {
  return std::make_shared<AccessSsoService>(std::move(credentials));
}

std::shared_ptr<TopologyService> NewTopologyService(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier) {
  return std::make_shared<TopologyServiceImpl>(std::move(credentials), traceIdSupplier);
}

}  // namespace access_client::accounts
