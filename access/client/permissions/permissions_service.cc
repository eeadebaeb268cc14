#include "access/client/permissions/permissions_service.h"

#include "access/client/accounts/account_rest.h"
#include "access/client/utils/process_slot.h"
#include "commons/http/url/escape.h"

namespace access_client::permissions {
namespace {

using commons::http::url::PathSegmentEscape;

utils::ProcessSlot<AccessPermissionsService>& permissionInstance() {
  static auto* slot = new utils::ProcessSlot<AccessPermissionsService>;
  return *slot;
}

// The reply is read as JSON first, so that one that is no record can be told apart.
template <class T>
commons::Result<T> DecodeRecord(const nlohmann::json& reply) {
  if (!reply.is_object()) {
    return commons::Unexpected(commons::Errorf("received model doesn't match expected"));
  }
  T out;
  if (auto st = models::DecodeJsonValue(reply, out); !st) return commons::Unexpected(st.error());
  return out;
}

std::string PermissionsUrl(const join::AuthProviderCredentials& creds, std::string_view suffix) {
  return creds.GetFullUrl(join::EndPointsType::kPermissions) + std::string(suffix);
}

}  // namespace

commons::Result<models::PermissionsResponse> AccessPermissionsService::CreatePermission(
    const commons::Context& ctx, const models::PermissionsRequest& request) const {
  auto body = accounts::internal::EncodeJson(request);
  if (!body) return commons::Unexpected(body.error());
  nlohmann::json reply = nlohmann::json::object();
  auto st = credentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
    return rest::GetBaseClientOrPlain()->Create(ctx, PermissionsUrl(c, ""), *c.GetHttpClient(),
                                                accounts::internal::AdminHeaders(c),
                                                "application/json", *body, rest::Into(reply).get());
  });
  if (!st) return commons::Unexpected(st.error());
  return DecodeRecord<models::PermissionsResponse>(reply);
}

commons::Result<models::PermissionsResponse> AccessPermissionsService::GetPermissionByName(
    const commons::Context& ctx, const std::string& permissionId) const {
  nlohmann::json reply = nlohmann::json::object();
  auto st = credentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
    return rest::GetBaseClientOrPlain()->Find(
        ctx, PermissionsUrl(c, "/" + PathSegmentEscape(permissionId)), *c.GetHttpClient(),
        accounts::internal::AdminHeaders(c), rest::Into(reply).get());
  });
  if (!st) return commons::Unexpected(st.error());
  return DecodeRecord<models::PermissionsResponse>(reply);
}

commons::Result<models::AllPermissionsResponse>
AccessPermissionsService::GetAllPermissionByServiceId(const commons::Context& ctx,
                                                      const std::string& serviceId) const {
  nlohmann::json reply = nlohmann::json::object();
  auto st = credentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
    return rest::GetBaseClientOrPlain()->Find(
        ctx, PermissionsUrl(c, "?service_id=" + commons::http::url::QueryEscape(serviceId)),
        *c.GetHttpClient(), accounts::internal::AdminHeaders(c), rest::Into(reply).get());
  });
  if (!st) return commons::Unexpected(st.error());
  return DecodeRecord<models::AllPermissionsResponse>(reply);
}

commons::Result<models::AllPermissionsResponse>
AccessPermissionsService::GetPermissionsByUserNameOrGroupNames(
    const commons::Context& ctx, const std::vector<std::string>& userNames,
    const std::vector<std::string>& groupNames) const {
  auto body = accounts::internal::EncodeJson(
      models::UserNamesGroupNamesRequest{.UserNames = userNames, .GroupNames = groupNames});
  if (!body) return commons::Unexpected(body.error());
  models::AllPermissionsResponse out;
  auto st = credentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
    return rest::GetBaseClientOrPlain()->Create(
        ctx, PermissionsUrl(c, "/principal"), *c.GetHttpClient(),
        accounts::internal::AdminHeaders(c), "application/json", *body, rest::Into(out).get());
  });
  if (!st) return commons::Unexpected(st.error());
  return out;
}

commons::Status AccessPermissionsService::DeletePermissionByName(
    const commons::Context& ctx, const std::string& permissionName) const {
  return credentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
    return rest::GetBaseClientOrPlain()->Delete(
        ctx, PermissionsUrl(c, "/" + PathSegmentEscape(permissionName)), *c.GetHttpClient(),
        accounts::internal::AdminHeaders(c));
  });
}

commons::Result<models::PermissionsResponse> AccessPermissionsService::ReplacePermission(
    const std::string& permissionId, const models::PermissionsRequest& request,
    const commons::Context& ctx) const {
  auto body = accounts::internal::EncodeJson(request);
  if (!body) return commons::Unexpected(body.error());
  nlohmann::json reply = nlohmann::json::object();
  rest::JsonTarget<nlohmann::json> target(reply);
  auto st = credentials.WithAdminRetry(ctx, [&](const join::AuthProviderCredentials& c) {
    return rest::GetBaseClientOrPlain()->Replace(
        ctx, PermissionsUrl(c, "/" + PathSegmentEscape(permissionId)), *c.GetHttpClient(),
        accounts::internal::AdminHeaders(c), *body, target);
  });
  if (!st) return commons::Unexpected(st.error());
  return DecodeRecord<models::PermissionsResponse>(reply);
}

commons::Result<models::PermissionsResponse> AccessPermissionsService::UpdatePermission(
    const std::string& permissionId, const models::PermissionsRequest& request,
    const commons::Context& ctx) const {
  return ReplacePermission(permissionId, request, ctx);
}

std::shared_ptr<AccessPermissionsService> NewAccessPermissionsService(
    const commons::Context&, join::CredentialsSource credentials, AclHolder& holder) {
  return permissionInstance().GetOrCreate([&] {
    return std::make_shared<AccessPermissionsService>(std::move(credentials),
                                                      holder.GetOrCreateAcl());
  });
}

void ResetAccessPermissionsService() { permissionInstance().Reset(); }

}  // namespace access_client::permissions
