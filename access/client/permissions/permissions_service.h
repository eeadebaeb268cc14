// The permissions service: REST calls on the access service's permissions resource (create,
// read, list, delete, replace) and the holder of the process's ACL.
//
// One instance per process: the first NewAccessPermissionsService makes it with its credentials
// source and the ACL of the given holder; later calls return it, whatever they pass, until
// ResetAccessPermissionsService (the access client's Close). Each call reads the source's current
// credentials; a 401 reply to one rejoins and retries it once (join::CredentialsSource).
//
// Requests carry the access client's User-Agent and the admin bearer; names and ids go into the
// path as one escaped segment, a query value escaped as one. Errors are the REST layer's (a
// status of 400 or above carries AccessErrors); a reply that is not a JSON object where a
// permission record is expected is "received model doesn't match expected".
//
// Thread safety: calls may run from any task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/client/join/credentials.h"
#include "access/client/join/join.h"
#include "access/client/models/permissions.h"
#include "access/client/permissions/acl.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::permissions {

// Whoever creates the ACL on first use (the access client's GetOrCreateAcl).
class AclHolder {
 public:
  virtual ~AclHolder() = default;
  virtual AclPtr GetOrCreateAcl() = 0;
};

class AccessPermissionsService {
 public:
  AccessPermissionsService(join::CredentialsSource credentials, permissions::AclPtr acl)
      : credentials(std::move(credentials)), acl(std::move(acl)) {}

  // POST P.
  commons::Result<models::PermissionsResponse> CreatePermission(
      const commons::Context& ctx, const models::PermissionsRequest& request) const;
  // GET P/<id>.
  commons::Result<models::PermissionsResponse> GetPermissionByName(
      const commons::Context& ctx, const std::string& permissionId) const;
  // GET P?service_id=<id>.
  commons::Result<models::AllPermissionsResponse> GetAllPermissionByServiceId(
      const commons::Context& ctx, const std::string& serviceId) const;
  // POST P/principal with {"user_names","group_names"} (each left out when empty).
  commons::Result<models::AllPermissionsResponse> GetPermissionsByUserNameOrGroupNames(
      const commons::Context& ctx, const std::vector<std::string>& userNames,
      const std::vector<std::string>& groupNames) const;
  // DELETE P/<name>.
  commons::Status DeletePermissionByName(const commons::Context& ctx,
                                         const std::string& permissionName) const;
  // PUT P/<id>.
  commons::Result<models::PermissionsResponse> ReplacePermission(
      const std::string& permissionId, const models::PermissionsRequest& request,
      const commons::Context& ctx) const;
  // The same request as ReplacePermission.
  commons::Result<models::PermissionsResponse> UpdatePermission(
      const std::string& permissionId, const models::PermissionsRequest& request,
      const commons::Context& ctx) const;
  const AclPtr& GetAcl() const { return acl; }

 private:
  join::CredentialsSource credentials;
  permissions::AclPtr acl;
};

// The process's service; the first call makes it over these credentials and the holder's ACL.
// The context is not used.
std::shared_ptr<AccessPermissionsService> NewAccessPermissionsService(
    const commons::Context& ctx, join::CredentialsSource credentials, AclHolder& holder);

// Forgets the process's instance, so that the next call makes a new one.
void ResetAccessPermissionsService();

}  // namespace access_client::permissions
