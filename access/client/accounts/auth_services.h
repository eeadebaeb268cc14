// The authentication, single sign-on, import and topology services: thin REST calls on the access
// service over the credentials they were made with (a new service per facade call). All but the
// topology go through the process-wide REST layer (rest/client_base.h): a reply of status 400
// or above is an error carrying AccessErrors. Nothing is retried or kept.
//
// The admin token goes only to the credentials' own services: ExchangeToken refuses, before
// sending anything, a token-exchange URL whose scheme, host and port are not those of the access
// URL or the Depotry URL. GetUserInfo sends the caller's user token to the URL it is given.
//
// Thread safety: the services hold no mutable state; calls may run from any task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/client/join/credentials.h"
#include "access/client/models/account.h"
#include "access/client/traceid_appender/traceid_appender.h"
#include "access/contracts/serviceregistry/serviceregistry.pb.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::accounts {

class AccessAuthService {
 public:
  explicit AccessAuthService(join::AuthProviderCredentialsPtr credentials)
      : AccessCreds(std::move(credentials)) {}
  // POST <openid auth><serviceId> with {"username","password"}; the user, or the service's "error"
  // text, or "Unexpected model" for a reply naming no user.
  commons::Result<models::UserResponse> AccessAuthenticate(const commons::Context& ctx,
                                                           const std::string& userName,
                                                           const std::string& password,
                                                           const std::string& serviceId) const;
  // The same with {"token"}.
  commons::Result<models::UserResponse> AccessTokenAuthenticate(const commons::Context& ctx,
                                                                const std::string& token,
                                                                const std::string& serviceId) const;

 private:
  commons::Result<models::UserResponse> authenticate(const commons::Context& ctx,
                                                     const std::string& serviceId,
                                                     std::string body) const;
  join::AuthProviderCredentialsPtr AccessCreds;
};

class ImportService {
 public:
  explicit ImportService(join::AuthProviderCredentialsPtr credentials)
      : credentials(std::move(credentials)) {}
  // POST <import> with the record; any JSON object as reply.
  commons::Result<models::ImportResponse> ImportUsers(const commons::Context& ctx,
                                                      const models::AccessImportUsers& users) const;

 private:
  join::AuthProviderCredentialsPtr credentials;
};

class AccessSsoService {
 public:
  explicit AccessSsoService(join::AuthProviderCredentialsPtr credentials)
      : accessCredentials(std::move(credentials)) {}
  // GET <openid info><serviceId>?service_url=<query-escaped standard base64 of serviceUrl>.
  commons::Result<models::AccessSsoInfoResponse> AccessSsoInfo(const commons::Context& ctx,
                                                               const std::string& serviceId,
                                                               const std::string& serviceUrl) const;
  // POST the form code, grant_type=authorization_code, redirect_url=<standard base64 of
  // serviceUrl> to tokenExchangeUrl with the admin bearer; a URL outside the credentials' access
  // and Depotry origins fails (kPermissionDenied) without a request.
  commons::Result<models::AccessSsoExchangeResponse> ExchangeToken(
      const commons::Context& ctx, const std::string& code, const std::string& serviceUrl,
      const std::string& tokenExchangeUrl) const;
  // GET userInfoUrl with the user's own bearer token.
  commons::Result<models::UserResponse> GetUserInfo(const commons::Context& ctx,
                                                    const std::string& userToken,
                                                    const std::string& userInfoUrl) const;

 private:
  join::AuthProviderCredentialsPtr accessCredentials;
};

// The services the access service's registry knows.
struct Topology {
  std::vector<com::tarvos::access::v1::serviceregistry::ServiceInfo> Services;
};

class TopologyService {
 public:
  virtual ~TopologyService() = default;
  // GET <access URL>/api/v1/topology through the credentials' HTTP client. Fails with the HTTP
  // layer's error (a status of 400 or above among them), "bad response status: <status line>" for
  // any status but 200, "failed to read from response body: ..." or "failed to unmarshal
  // response json: ..."; fields the registry's records do not define are ignored.
  virtual commons::Result<Topology> GetTopology(const commons::Context& ctx) const = 0;
};

std::shared_ptr<AccessAuthService> NewAccessAuthService(
    join::AuthProviderCredentialsPtr credentials);
std::shared_ptr<ImportService> NewAccessImportService(join::AuthProviderCredentialsPtr credentials);
std::shared_ptr<AccessSsoService> NewAccessSsoService(join::AuthProviderCredentialsPtr credentials);
// A null supplier sends no trace header.
std::shared_ptr<TopologyService> NewTopologyService(
    join::AuthProviderCredentialsPtr credentials,
    const traceid_appender::TraceIdSupplier* traceIdSupplier);

}  // namespace access_client::accounts
