#include "access/client/models/account.h"

#include <nlohmann/json.hpp>

#include "access/client/models/json_fields.h"
#include "access/client/models/user_fields.h"

namespace access_client::models {

void to_json(nlohmann::json& j, const AllDepoGroupsModel& g) {
  j = nlohmann::json::object();
  WriteIfSet(j, "name", g.Name);
  WriteIfSet(j, "uri", g.Uri);
}

void from_json(const nlohmann::json& j, AllDepoGroupsModel& g) {
  ReadIfPresent(j, "name", g.Name);
  ReadIfPresent(j, "uri", g.Uri);
}

void to_json(nlohmann::json& j, const UserInAllUsersResponse& u) {
  internal::WriteUserFields(j, u);
}

void from_json(const nlohmann::json& j, UserInAllUsersResponse& u) {
  internal::ReadUserFields(j, u);
}

void to_json(nlohmann::json& j, const AllUserResponse& r) {
  j = nlohmann::json{{"users", r.Users}};
}

void from_json(const nlohmann::json& j, AllUserResponse& r) { ReadIfPresent(j, "users", r.Users); }

void to_json(nlohmann::json& j, const CustomDataValue& v) {
  j = nlohmann::json::object();
  WriteIfSet(j, "value", v.Value);
  WriteIfSet(j, "sensitive", v.Sensitive);
}

void from_json(const nlohmann::json& j, CustomDataValue& v) {
  ReadIfPresent(j, "value", v.Value);
  ReadIfPresent(j, "sensitive", v.Sensitive);
}

void to_json(nlohmann::json& j, const UserRequestImportUsers& u) {
  j = nlohmann::json::object();
  WriteIfSet(j, "username", u.UserName);
  WriteIfSet(j, "password", u.Password);
  WriteIfSet(j, "email", u.Email);
  WriteIfSet(j, "first_name", u.FirstName);
  WriteIfSet(j, "last_name", u.LastName);
  WriteIfSet(j, "allowed_ips", u.AllowedIps);
  WriteIfSet(j, "realm", u.Realm);
  WriteIfSet(j, "status", u.Status);
  WriteIfSet(j, "created", u.Created);
  WriteIfSet(j, "modified", u.Modified);
  WriteIfSet(j, "passwordLastModified", u.PasswordLastModified);
  WriteIfSet(j, "customData", u.CustomData);
  WriteIfSet(j, "groups", u.Groups);
}

void to_json(nlohmann::json& j, const AccessImportUsers& r) {
  j = nlohmann::json::object();
  WriteIfSet(j, "version", r.Version);
  WriteIfSet(j, "users", r.Users);
}

void from_json(const nlohmann::json& j, ImportResponse&) {
  (void)j.get_ref<const nlohmann::json::object_t&>();  // throws for anything but an object
}

void from_json(const nlohmann::json& j, AccessSsoInfoResponse& r) {
  ReadIfPresent(j, "enabled", r.Enabled);
  ReadIfPresent(j, "login_url", r.LoginUrl);
  ReadIfPresent(j, "userinfo_url", r.UserInfoUrl);
  ReadIfPresent(j, "logout_url", r.LogoutUrl);
  ReadIfPresent(j, "token_url", r.TokenUrl);
}

void from_json(const nlohmann::json& j, AccessSsoExchangeResponse& r) {
  ReadIfPresent(j, "id_token", r.IdToken);
  ReadIfPresent(j, "access_token", r.AccessToken);
  ReadIfPresent(j, "token_type", r.TokenType);
  ReadIfPresent(j, "expires_in", r.ExpiresIn);
}

void to_json(nlohmann::json& j, const BasicRequest& r) {
  j = nlohmann::json{{"username", r.UserName}, {"password", r.Password}};
}

void to_json(nlohmann::json& j, const TokenAuthRequest& r) {
  j = nlohmann::json{{"token", r.Token}};
}

void from_json(const nlohmann::json& j, ErrorMsg& e) { ReadIfPresent(j, "error", e.Error); }

commons::Status UserAuth::Read(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument, e.what()));
  }
  if (!value.is_object()) {
    return commons::Unexpected(commons::Error(commons::kinds::kInvalidArgument,
                                              "the authentication reply is not a JSON object"));
  }
  if (auto read = DecodeJsonValue(value, ErrorMsg); !read) return read;
  if (!ErrorMsg.Error.empty()) {
    return commons::Unexpected(commons::Error(commons::kinds::kUnknown, ErrorMsg.Error));
  }
  auto read = DecodeJsonValue(value, UserResp);
  if (!UserResp.UserName.empty()) return read;
  return commons::Unexpected(commons::Error(commons::kinds::kUnknown, "Unexpected model"));
}

}  // namespace access_client::models
