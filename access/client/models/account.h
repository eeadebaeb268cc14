// The access service's records of authentication, single sign-on, user import and the user and
// Depotry group lists, as its REST API writes them. On output a key is left out when its value is
// empty, false or zero unless said otherwise; on input absent and null keys leave the field as it
// was and unknown keys are ignored (models/json_fields.h). Plain values, safe to copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "access/client/models/users.h"
#include "commons/base/error.h"

namespace access_client::models {

// A group as Depotry lists it: "name", "uri".
struct AllDepoGroupsModel {
  std::string Name;
  std::string Uri;
  bool operator==(const AllDepoGroupsModel&) const = default;
};

// A user of the full list: the keys of UserResponse, with "groups" a list of group names.
struct UserInAllUsersResponse {
  std::string UserName;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string Status;
  std::vector<std::string> AllowedIps;
  std::string Realm;
  std::string LastLoginTime;
  bool PasswordExpired = false;
  int64_t PasswordLastModified = 0;
  std::string Created;
  std::string Modified;
  std::map<std::string, std::string> CustomData;
  std::vector<std::string> Groups;
};

// "users", always written.
struct AllUserResponse {
  std::vector<UserInAllUsersResponse> Users;
};

// "value", "sensitive".
struct CustomDataValue {
  std::string Value;
  bool Sensitive = false;
};

// A user to import. Unlike the other records: "allowed_ips" is a single text, and
// "passwordLastModified" and "customData" are written in camel case.
struct UserRequestImportUsers {
  std::string UserName;
  std::string Password;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string AllowedIps;
  std::string Realm;
  std::string Status;
  int64_t Created = 0;
  int64_t Modified = 0;
  int64_t PasswordLastModified = 0;
  std::map<std::string, CustomDataValue> CustomData;
  std::vector<std::string> Groups;
};

// "version", "users".
struct AccessImportUsers {
  std::string Version;
  std::vector<UserRequestImportUsers> Users;
};

// The import reply: any JSON object.
struct ImportResponse {};

// "enabled", "login_url", "userinfo_url", "logout_url", "token_url".
struct AccessSsoInfoResponse {
  bool Enabled = false;
  std::string LoginUrl;
  std::string UserInfoUrl;
  std::string LogoutUrl;
  std::string TokenUrl;
};

// "id_token", "access_token", "token_type", "expires_in".
struct AccessSsoExchangeResponse {
  std::string IdToken;
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
};

// "username", "password", both always written.
struct BasicRequest {
  std::string UserName;
  std::string Password;
};

// "token", always written.
struct TokenAuthRequest {
  std::string Token;
};

// "error".
struct ErrorMsg {
  std::string Error;
};

// The reply of the authentication calls: the service's "error" wins over a user; a reply naming no
// user is "Unexpected model".
struct UserAuth {
  models::ErrorMsg ErrorMsg;
  UserResponse UserResp;

  // Reads the reply in that order; a reply that is not a JSON object fails as it reads.
  commons::Status Read(std::string_view body);
};

void to_json(nlohmann::json& j, const AllDepoGroupsModel& g);
void from_json(const nlohmann::json& j, AllDepoGroupsModel& g);
void to_json(nlohmann::json& j, const UserInAllUsersResponse& u);
void from_json(const nlohmann::json& j, UserInAllUsersResponse& u);
void to_json(nlohmann::json& j, const AllUserResponse& r);
void from_json(const nlohmann::json& j, AllUserResponse& r);
void to_json(nlohmann::json& j, const CustomDataValue& v);
void from_json(const nlohmann::json& j, CustomDataValue& v);
void to_json(nlohmann::json& j, const UserRequestImportUsers& u);
void to_json(nlohmann::json& j, const AccessImportUsers& r);
void from_json(const nlohmann::json& j, ImportResponse& r);
void from_json(const nlohmann::json& j, AccessSsoInfoResponse& r);
void from_json(const nlohmann::json& j, AccessSsoExchangeResponse& r);
void to_json(nlohmann::json& j, const BasicRequest& r);
void to_json(nlohmann::json& j, const TokenAuthRequest& r);
void from_json(const nlohmann::json& j, ErrorMsg& e);

}  // namespace access_client::models
