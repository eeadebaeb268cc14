#include "access/client/permissions/cache_loaders.h"

#include "access/client/models/access_errors.h"

namespace access_client::permissions {

LoadUser LoadUserFrom(AccountServiceSourceRef client) {
  return [client](const commons::Context& ctx, const std::string& userName) -> LoadedUser {
    auto source = client.lock();
    if (!source) return {};
    auto user = source->GetUserService()->GetUser(ctx, userName);
    if (user) return {std::move(*user), true};
    const auto* errors = models::FindAccessErrors(user.error());
    if (errors != nullptr && errors->StatusCode == 404) return {std::nullopt, true};
    return {};
  };
}

LoadGroups LoadGroupsFrom(AccountServiceSourceRef client) {
  return
      [client](const commons::Context& ctx,
               const std::vector<std::string>& names) -> std::optional<std::vector<models::Group>> {
        auto source = client.lock();
        if (!source) return std::nullopt;
        auto groups = source->GetGroupService()->GetGroupsByNames(ctx, names);
        if (!groups) return std::nullopt;
        return std::move(groups->Groups);
      };
}

LoadPermissions LoadPermissionsFrom(AccountServiceSourceRef client) {
  return [client](const commons::Context& ctx, const std::vector<std::string>& userNames,
                  const std::vector<std::string>& groupNames)
             -> std::optional<std::vector<models::PermissionsResponse>> {
    auto source = client.lock();
    if (!source) return std::nullopt;
    auto reply = source->GetPermissionService()->GetPermissionsByUserNameOrGroupNames(
        ctx, userNames, groupNames);
    if (!reply) return std::nullopt;
    return std::move(reply->AllPermissions);
  };
}

AclPtr InitAcl(const commons::Context& lifecycle, AccountServiceSourceRef client,
               ChannelSource channels, commons::Duration resubscribeCycle) {
  return NewAclByLoaders(lifecycle, LoadUserFrom(client), LoadGroupsFrom(client),
                         LoadPermissionsFrom(client),
                         NewGrpcPermissionClientProducer(std::move(channels)),
                         commons::Duration::zero(), logging::GetLogger(), resubscribeCycle);
}

}  // namespace access_client::permissions
