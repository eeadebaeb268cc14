#include "access/client/permissions/cache_loaders.h"

#include "access/client/models/access_errors.h"

namespace access_client::service {

permissions_cache::LoadUser loadUser(const commons::Context& ctx, AccountServiceSourceRef client) {
  return [ctx, client](const std::string& userName) -> permissions_cache::LoadedUser {
    auto source = client.lock();
    if (!source) return {};
    auto user = source->GetUserService()->GetUser(ctx, userName);
    if (user) return {std::move(*user), true};
    const auto* errors = models::FindAccessErrors(user.error());
    if (errors != nullptr && errors->StatusCode == 404) return {std::nullopt, true};
    return {};
  };
}

permissions_cache::LoadGroups loadGroups(AccountServiceSourceRef client) {
  return [client](const commons::Context& ctx, const std::vector<std::string>& names)
             -> std::optional<std::vector<models::Group>> {
    auto source = client.lock();
    if (!source) return std::nullopt;
    auto groups = source->GetGroupService()->GetGroupsByNames(ctx, names);
    if (!groups) return std::nullopt;
    return std::move(groups->Groups);
  };
}

permissions_cache::LoadPermissions loadPermissions(AccountServiceSourceRef client) {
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

permissions_cache::AclPtr initAcl(const commons::Context& lifecycle, AccountServiceSourceRef client,
                                  permissions_cache::ChannelSource channels,
                                  commons::Duration resubscribeCycle) {
  return permissions_cache::NewAclByLoaders(
      lifecycle, loadUser(commons::Context::Background(), client), loadGroups(client),
      loadPermissions(client), permissions_cache::NewGrpcPermissionClientProducer(std::move(channels)),
      commons::Duration::zero(), permissions_cache::GetLogger(), resubscribeCycle);
}

}  // namespace access_client::service
