// The permission cache's loaders over the access client's REST services, and the building of
// the client's ACL from them.
//
// - LoadUserFrom: GetUser of the user service; a 404 answers "no such user", any other failure is
//   "not answered".
// - LoadGroupsFrom: GetGroupsByNames of the group service; a failure, or a reply without "groups",
//   gives no list.
// - LoadPermissionsFrom: GetPermissionsByUserNameOrGroupNames of the permissions service; a
// failure,
//   or a reply without "permissions", gives no list (an empty list is an answer).
// Each loader asks the client for the service at every call, so services made after a rejoin
// carry the new credentials. The loaders hold the client weakly (the client holds the ACL that
// holds them): once it is gone they answer as failed lookups.
//
// Thread safety: the loaders may be called from any task.
#pragma once

#include <memory>

#include "access/client/accounts/account_services.h"
#include "access/client/permissions/acl.h"
#include "access/client/permissions/grpc_invalidation.h"
#include "access/client/permissions/loading_caches.h"
#include "access/client/permissions/permissions_service.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"

namespace access_client::permissions {

// The services the loaders reach through the access client.
class AccountServiceSource {
 public:
  virtual ~AccountServiceSource() = default;
  virtual std::shared_ptr<accounts::AccessUserService> GetUserService() = 0;
  virtual std::shared_ptr<accounts::AccessGroupService> GetGroupService() = 0;
  virtual std::shared_ptr<AccessPermissionsService> GetPermissionService() = 0;
};

using AccountServiceSourceRef = std::weak_ptr<AccountServiceSource>;

LoadUser LoadUserFrom(AccountServiceSourceRef client);
LoadGroups LoadGroupsFrom(AccountServiceSourceRef client);
LoadPermissions LoadPermissionsFrom(AccountServiceSourceRef client);

// The access client's ACL: the three loaders above, entries that never expire by time, the
// invalidation stream over `channels` for as long as `lifecycle` runs, one subscription per
// `resubscribeCycle` (zero: 300 s), and the process-wide logger.
AclPtr InitAcl(const commons::Context& lifecycle, AccountServiceSourceRef client,
               ChannelSource channels, commons::Duration resubscribeCycle);

}  // namespace access_client::permissions
