#include "access/client/accounts/account_services.h"

#include "access/client/accounts/account_rest.h"
#include "commons/crypto/primitives.h"
#include "commons/http/url/escape.h"

namespace access_client::accounts {

commons::Result<models::UserResponse> AccessUserService::GetUser(
    const commons::Context& ctx, const std::string& userName) const {
  const std::string url = credentials->GetFullUrl(join::EndPointsType::kUsers) + "/" +
                          commons::http::url::PathSegmentEscape(userName) + "?expand=groups";
  models::UserResponse user;
  auto found = rest::GetBaseClientOrPlain()->Find(ctx, url, *credentials->GetHttpClient(),
                                                  internal::AdminHeaders(*credentials),
                                                  rest::Into(user).get());
  if (!found) return commons::Unexpected(found.error());
  return user;
}

commons::Result<models::AllUserResponse> AccessUserService::GetAllUsers(
    const commons::Context& ctx) const {
  models::AllUserResponse users;
  auto found = rest::GetBaseClientOrPlain()->Find(
      ctx, credentials->GetFullUrl(join::EndPointsType::kUsers), *credentials->GetHttpClient(),
      internal::AdminHeaders(*credentials), rest::Into(users).get());
  if (!found) return commons::Unexpected(found.error());
  return users;
}

commons::Result<std::vector<models::AllDepoGroupsModel>> AccessGroupService::GetAllDepoGroups(
    const commons::Context& ctx, const std::string& userName, const std::string& password) const {
  commons::http::header::Header headers;
  headers.Set("Authorization",
              "Basic " + commons::crypto::primitives::Base64StdEncode(userName + ":" + password));
  std::vector<models::AllDepoGroupsModel> groups;
  auto found = rest::GetBaseClientOrPlain()->Find(
      ctx, accessCredentials->GetFullUrl(join::EndPointsType::kDepotryGroups),
      *accessCredentials->GetHttpClient(), std::move(headers), rest::Into(groups).get());
  if (!found) return commons::Unexpected(found.error());
  return groups;
}

commons::Result<models::AllGroups> AccessGroupService::GetGroupsByNames(
    const commons::Context& ctx, const std::vector<std::string>& names) const {
  auto body = internal::EncodeJson(
      models::UserNamesGroupNamesRequest{.UserNames = {}, .GroupNames = names});
  if (!body) return commons::Unexpected(body.error());
  models::AllGroups groups;
  auto created = rest::GetBaseClientOrPlain()->Create(
      ctx, accessCredentials->GetFullUrl(join::EndPointsType::kGroups) + "/names",
      *accessCredentials->GetHttpClient(), internal::AdminHeaders(*accessCredentials),
      "application/json", std::move(*body), rest::Into(groups).get());
  if (!created) return commons::Unexpected(created.error());
  return groups;
}

std::shared_ptr<AccessUserService> NewAccessUserService(
    join::AuthProviderCredentialsPtr credentials) {
  return std::make_shared<AccessUserService>(std::move(credentials));
}

std::shared_ptr<AccessGroupService> NewAccessGroupClient(
    join::AuthProviderCredentialsPtr credentials) {
  return std::make_shared<AccessGroupService>(std::move(credentials));
}

}  // namespace access_client::accounts
