// The access client's credentials: the Depotry URL, the access service's own URL, the service's
// admin token and the endpoint table derived from the URLs.
//
// Two kinds. Access-URL credentials (AccessCredentials) reach the access service under its own
// URL and Depotry under the Depotry URL. Depotry-URL credentials (BinMgrCredentials) reach
// everything under the Depotry URL, the access service behind Depotry's prefix "/api/access"
// (and have no certificate-signing endpoint). URLs are joined by plain concatenation, so a base
// ending in "/" gives "//".
//
// Threads: reads are safe from any thread. A record is immutable once shared: the setters are for
// a record no other thread uses yet; to change the URLs or the token of a running client, make a
// new record and swap it in whole (share it as AuthProviderCredentialsPtr).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "access/client/rest/http_client.h"
#include "commons/http/header/header.h"

namespace access_client::join {

enum class EndPointsType {
  kOpenIdAuth,        // Depotry: "/api/system/gateway/openid/auth/"
  kLogin,             // Depotry: "/api/security/auth/login"
  kAdminToken,        // Depotry: "/api/security/access/admin/token"
  kOpenIdInfo,        // Depotry: "/api/system/gateway/openid/info/"
  kDepotryGroups,     // Depotry: "/api/security/groups"
  kDepotryServiceId,  // Depotry: "/api/system/service_id"
  kToken,             // access: "/api/v1/oauth/token"
  kTokenVerify,       // access: "/api/v1/auth/verify"
  kTokenRevoke,       // access: "/api/v1/oauth/token/revoke"
  kRootCertificate,   // access: "/api/v1/cert/root", the token-signing certificate
  kUsers,             // access: "/api/v1/users"
  kPermissions,       // access: "/api/v1/permissions"
  kImport,            // access: "/api/v1/import/entities"
  kRegistry,          // access: "/api/v1/registry"
  kJoin,              // access: "/api/v1/registry/join"
  kGroups,            // access: "/api/v1/groups"
  kPing,              // access: "/api/v1/system/ping"
  kConnectionInfo,    // access: "/api/v1/system/connection_info"
  kSignCertificate,   // access, access-URL credentials only: "/api/v1/registry/certificate/sign"
  kCaCertificate,     // access: "/api/v1/cert/ca"
};

// The access URL and an HTTP client: all the shared-settings service needs of the credentials.
class AccessHttpProvider {
 public:
  virtual ~AccessHttpProvider() = default;
  // Empty for Depotry-URL credentials.
  virtual const std::string& GetAccessUrl() const = 0;
  // A client built with the default dial time-out, through the proxy when the credentials say
  // so (SetProxy), else direct.
  virtual rest::HTTPClientPtr GetHttpClient() const = 0;
};

class AuthProviderCredentials : public AccessHttpProvider {
 public:
  // Empty before the first join.
  virtual const std::string& GetAdminToken() const = 0;
  virtual const std::string& GetBinMgrUrl() const = 0;
  // The table's URL for the kind; empty when the table has no entry.
  virtual std::string GetFullUrl(EndPointsType kind) const = 0;
  // Rebuilds the table from the current URLs.
  virtual void InitEndPointsMap() = 0;
  virtual void SetAdminToken(std::string token) = 0;
  // Sets "Authorization" to "Bearer " and the admin token, replacing any earlier value.
  virtual void SetAuthHeader(commons::http::header::Header& headers) const = 0;
  // Routes this record's requests through the proxy and installs `proxyConfig` as the
  // process-wide source of proxy settings (SetProxyConfig).
  virtual void SetProxy(bool enabled, rest::ProxyConfigFunc proxyConfig) = 0;
  // Replaces both URLs and rebuilds the table.
  virtual void SetUrl(std::string binMgrUrl, std::string accessUrl) = 0;
};

using AuthProviderCredentialsPtr = std::shared_ptr<const AuthProviderCredentials>;

// The part both kinds share. A record made empty (default-constructed) has no table.
class AuthProviderCredentialsAbstract : public AuthProviderCredentials {
 public:
  const std::string& GetAccessUrl() const override { return accessUrl_; }
  const std::string& GetAdminToken() const override { return serviceAdminToken_; }
  const std::string& GetBinMgrUrl() const override { return url_; }
  std::string GetFullUrl(EndPointsType kind) const override;
  rest::HTTPClientPtr GetHttpClient() const override;
  void SetAdminToken(std::string token) override { serviceAdminToken_ = std::move(token); }
  void SetAuthHeader(commons::http::header::Header& headers) const override;
  void SetProxy(bool enabled, rest::ProxyConfigFunc proxyConfig) override;
  void SetUrl(std::string binMgrUrl, std::string accessUrl) override;

 protected:
  // Fills the table with the Depotry rows and the access rows under `accessBase`.
  void FillTable(std::string_view accessBase, bool withSignCertificate);

  std::string serviceAdminToken_;
  std::string url_;
  std::string accessUrl_;
  bool proxyEnabled_ = false;
  std::map<EndPointsType, std::string> endPoints_;
};

class AccessCredentials final : public AuthProviderCredentialsAbstract {
 public:
  void InitEndPointsMap() override;
};

class BinMgrCredentials final : public AuthProviderCredentialsAbstract {
 public:
  void InitEndPointsMap() override;
};

// Access-URL credentials when `accessUrl` is not empty, else Depotry-URL credentials; with the
// admin token set and the table built.
std::shared_ptr<AuthProviderCredentials> NewCredentialsService(std::string binMgrUrl,
                                                               std::string accessUrl,
                                                               std::string adminToken);

}  // namespace access_client::join
