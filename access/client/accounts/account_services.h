// The user and group services: thin REST calls on the access service's users and groups, over
// the credentials they were made with (a new service per facade call). Requests carry the
// access client's User-Agent and the admin bearer and go through the process-wide REST layer
// (rest/client_base.h), so a reply of status 400 or above is an error carrying AccessErrors
// (models::FindAccessErrors gives its status). Nothing is retried or kept.
//
// Thread safety: the services hold no mutable state; calls may run from any task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/client/join/credentials.h"
#include "access/client/models/account.h"
#include "access/client/models/users.h"
#include "commons/base/context.h"
#include "commons/base/error.h"

namespace access_client::accounts {

class AccessUserService {
 public:
  explicit AccessUserService(join::AuthProviderCredentialsPtr credentials)
      : credentials(std::move(credentials)) {}
  // GET <users>/<name, one escaped path segment>?expand=groups.
  commons::Result<models::UserResponse> GetUser(const commons::Context& ctx,
                                                const std::string& userName) const;
  // GET <users>: every user, with the names of its groups.
  commons::Result<models::AllUserResponse> GetAllUsers(const commons::Context& ctx) const;

 private:
  join::AuthProviderCredentialsPtr credentials;
};

class AccessGroupService {
 public:
  explicit AccessGroupService(join::AuthProviderCredentialsPtr credentials)
      : accessCredentials(std::move(credentials)) {}
  // POST <groups>/names with {"group_names":[...]}.
  commons::Result<models::AllGroups> GetGroupsByNames(const commons::Context& ctx,
                                                      const std::vector<std::string>& names) const;
  // GET Depotry's group list as the user, with basic authentication (no admin token).
  commons::Result<std::vector<models::AllDepoGroupsModel>> GetAllDepoGroups(
      const commons::Context& ctx, const std::string& userName, const std::string& password) const;

 private:
  join::AuthProviderCredentialsPtr accessCredentials;
};

std::shared_ptr<AccessUserService> NewAccessUserService(
    join::AuthProviderCredentialsPtr credentials);
std::shared_ptr<AccessGroupService> NewAccessGroupClient(
    join::AuthProviderCredentialsPtr credentials);

}  // namespace access_client::accounts
