#include "access/client/join/credentials.h"

#include <array>
#include <utility>

namespace access_client::join {
namespace {

using Row = std::pair<EndPointsType, std::string_view>;

constexpr std::array<Row, 6> kDepotryRows = {{
    {EndPointsType::kOpenIdAuth, "/api/system/gateway/openid/auth/"},
    {EndPointsType::kLogin, "/api/security/auth/login"},
    {EndPointsType::kAdminToken, "/api/security/access/admin/token"},
    {EndPointsType::kOpenIdInfo, "/api/system/gateway/openid/info/"},
    {EndPointsType::kDepotryGroups, "/api/security/groups"},
    {EndPointsType::kDepotryServiceId, "/api/system/service_id"},
}};

constexpr std::array<Row, 13> kAccessRows = {{
    {EndPointsType::kToken, "/api/v1/oauth/token"},
    {EndPointsType::kTokenVerify, "/api/v1/auth/verify"},
    {EndPointsType::kTokenRevoke, "/api/v1/oauth/token/revoke"},
    {EndPointsType::kRootCertificate, "/api/v1/cert/root"},
    {EndPointsType::kUsers, "/api/v1/users"},
    {EndPointsType::kPermissions, "/api/v1/permissions"},
    {EndPointsType::kImport, "/api/v1/import/entities"},
    {EndPointsType::kRegistry, "/api/v1/registry"},
    {EndPointsType::kJoin, "/api/v1/registry/join"},
    {EndPointsType::kGroups, "/api/v1/groups"},
    {EndPointsType::kPing, "/api/v1/system/ping"},
    {EndPointsType::kConnectionInfo, "/api/v1/system/connection_info"},
    {EndPointsType::kCaCertificate, "/api/v1/cert/ca"},
}};

constexpr Row kSignCertificateRow = {EndPointsType::kSignCertificate,
                                     "/api/v1/registry/certificate/sign"};

constexpr std::string_view kDepotryAccessPrefix = "/api/access";

std::string Concat(std::string_view base, std::string_view path) {
  std::string out(base);
  out += path;
  return out;
}

}  // namespace

std::string AuthProviderCredentialsAbstract::GetFullUrl(EndPointsType kind) const {
  auto it = endPoints_.find(kind);
  return it == endPoints_.end() ? std::string() : it->second;
}

void AuthProviderCredentialsAbstract::SetAuthHeader(commons::http::header::Header& headers) const {
  headers.Set("Authorization", "Bearer " + serviceAdminToken_);
}

rest::HTTPClientPtr AuthProviderCredentialsAbstract::GetHttpClient() const {
  return rest::HttpClient()->Proxy(proxyEnabled_).Build();
}

void AuthProviderCredentialsAbstract::SetProxy(bool enabled, rest::ProxyConfigFunc proxyConfig) {
  proxyEnabled_ = enabled;
  rest::SetProxyConfig(std::move(proxyConfig));
}

void AuthProviderCredentialsAbstract::SetUrl(std::string binMgrUrl, std::string accessUrl) {
  url_ = std::move(binMgrUrl);
  accessUrl_ = std::move(accessUrl);
  InitEndPointsMap();
}

void AuthProviderCredentialsAbstract::FillTable(std::string_view accessBase,
                                                bool withSignCertificate) {
  endPoints_.clear();
  for (const auto& [kind, path] : kDepotryRows) endPoints_[kind] = Concat(url_, path);
  for (const auto& [kind, path] : kAccessRows) endPoints_[kind] = Concat(accessBase, path);
  if (withSignCertificate) {
    endPoints_[kSignCertificateRow.first] = Concat(accessBase, kSignCertificateRow.second);
  }
}

void AccessCredentials::InitEndPointsMap() { FillTable(accessUrl_, true); }

void BinMgrCredentials::InitEndPointsMap() { FillTable(Concat(url_, kDepotryAccessPrefix), false); }

std::shared_ptr<AuthProviderCredentials> NewCredentialsService(std::string binMgrUrl,
                                                               std::string accessUrl,
                                                               std::string adminToken) {
  std::shared_ptr<AuthProviderCredentials> out;
  if (!accessUrl.empty()) {
    out = std::make_shared<AccessCredentials>();
  } else {
    out = std::make_shared<BinMgrCredentials>();
  }
  out->SetAdminToken(std::move(adminToken));
  out->SetUrl(std::move(binMgrUrl), std::move(accessUrl));
  return out;
}

}  // namespace access_client::join
