#include "standins/platform/directory.h"

#include <algorithm>
#include <set>

#include "commons/base/format.h"

namespace standins::platform {

namespace {

enum class Kind { kText, kBool, kInt, kTexts, kTextMap, kActions };

struct Field {
  std::string_view name;
  Kind kind;
};

// UserResponse, with "groups" holding group names on input.
constexpr Field kUserFields[] = {
    {"username", Kind::kText},        {"email", Kind::kText},
    {"first_name", Kind::kText},      {"last_name", Kind::kText},
    {"status", Kind::kText},          {"allowed_ips", Kind::kTexts},
    {"realm", Kind::kText},           {"last_login_time", Kind::kText},
    {"password_expired", Kind::kBool}, {"password_last_modified", Kind::kInt},
    {"created", Kind::kText},         {"modified", Kind::kText},
    {"custom_data", Kind::kTextMap},  {"groups", Kind::kTexts},
};

constexpr Field kGroupFields[] = {
    {"id", Kind::kText},          {"description", Kind::kText},
    {"realm", Kind::kText},       {"created", Kind::kText},
    {"group_name", Kind::kText},  {"auto_join", Kind::kBool},
    {"realm_attributes", Kind::kText}, {"modified", Kind::kText},
    {"custom_data", Kind::kTextMap},
};

constexpr Field kPermissionFields[] = {
    {"name", Kind::kText},       {"resource_type", Kind::kText}, {"display_name", Kind::kText},
    {"service_id", Kind::kText}, {"custom_data", Kind::kText},   {"actions", Kind::kActions},
    {"include", Kind::kTexts},   {"exclude", Kind::kTexts},
};

bool IsTexts(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

bool Fits(const Json& v, Kind kind) {
  switch (kind) {
    case Kind::kText:
      return v.is_string();
    case Kind::kBool:
      return v.is_boolean();
    case Kind::kInt:
      return v.is_number_integer();
    case Kind::kTexts:
      return IsTexts(v);
    case Kind::kTextMap:
      return v.is_object() &&
             std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    case Kind::kActions:
      if (!v.is_object()) return false;
      for (const auto& [side, grants] : v.items()) {
        if ((side != "users" && side != "groups") || !grants.is_object()) return false;
        for (const auto& [_, actions] : grants.items()) {
          if (!IsTexts(actions)) return false;
        }
      }
      return true;
  }
  return false;
}

template <size_t N>
commons::Result<Json> Checked(const Json& body, const Field (&fields)[N], std::string_view what) {
  if (!body.is_object()) {
    return commons::Unexpected(commons::Errorf("%s must be a JSON object", std::string(what)));
  }
  for (const auto& [key, value] : body.items()) {
    auto f = std::find_if(std::begin(fields), std::end(fields),
                          [&](const Field& f) { return f.name == key; });
    if (f == std::end(fields)) {
      return commons::Unexpected(commons::Errorf("unknown %s key %q", std::string(what), key));
    }
    if (!Fits(value, f->kind)) {
      return commons::Unexpected(
          commons::Errorf("%s key %q has the wrong type", std::string(what), key));
    }
  }
  return body;
}

bool Empty(const Json& v) {
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  return v.is_null();
}

// The record's keys in field order, empty ones left out (except those in `always`).
template <size_t N>
Json Canonical(const Json& stored, const Field (&fields)[N], std::string_view always = {}) {
  Json out = Json::object();
  for (const auto& f : fields) {
    auto it = stored.find(f.name);
    if (it == stored.end()) {
      if (f.name == always) out[std::string(f.name)] = "";
      continue;
    }
    if (Empty(*it) && f.name != always) continue;
    out[std::string(f.name)] = *it;
  }
  return out;
}

bool Names(const Json& permission, std::string_view side, const std::set<std::string>& names) {
  auto actions = permission.find("actions");
  if (actions == permission.end()) return false;
  auto grants = actions->find(side);
  if (grants == actions->end()) return false;
  for (const auto& [name, _] : grants->items()) {
    if (names.count(name) > 0) return true;
  }
  return false;
}

}  // namespace

commons::Status Directory::PutUser(std::string_view name, const Json& body) {
  auto user = Checked(body, kUserFields, "user");
  if (!user) return commons::Unexpected(user.error());
  (*user)["username"] = name;
  std::lock_guard lock(mu_);
  users_[std::string(name)] = std::move(*user);
  return {};
}

commons::Status Directory::PutGroup(std::string_view name, const Json& body) {
  auto group = Checked(body, kGroupFields, "group");
  if (!group) return commons::Unexpected(group.error());
  (*group)["group_name"] = name;
  std::lock_guard lock(mu_);
  groups_[std::string(name)] = std::move(*group);
  return {};
}

commons::Status Directory::PutPermission(std::string_view name, const Json& body) {
  auto permission = Checked(body, kPermissionFields, "permission");
  if (!permission) return commons::Unexpected(permission.error());
  (*permission)["name"] = name;
  std::lock_guard lock(mu_);
  permissions_[std::string(name)] = std::move(*permission);
  return {};
}

std::optional<Json> Directory::User(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  Json user = Canonical(it->second, kUserFields);
  user.erase("groups");
  Json groups = Json::array();
  if (auto names = it->second.find("groups"); names != it->second.end()) {
    for (const auto& g : *names) {
      auto group = groups_.find(g.get<std::string>());
      groups.push_back(group == groups_.end() ? Json{{"group_name", g}}
                                              : Canonical(group->second, kGroupFields));
    }
  }
  if (!groups.empty()) user["groups"] = std::move(groups);
  return user;
}

Json Directory::Groups(const std::vector<std::string>& names) const {
  std::lock_guard lock(mu_);
  Json groups = Json::array();
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto it = groups_.find(name);
    if (it == groups_.end() || !seen.insert(name).second) continue;
    groups.push_back(Canonical(it->second, kGroupFields));
  }
  return Json{{"groups", std::move(groups)}};
}

Json Directory::Permissions(const std::vector<std::string>& users,
                            const std::vector<std::string>& groups) const {
  const std::set<std::string> user_set(users.begin(), users.end());
  const std::set<std::string> group_set(groups.begin(), groups.end());
  std::lock_guard lock(mu_);
  Json list = Json::array();
  for (const auto& [_, p] : permissions_) {
    if (Names(p, "users", user_set) || Names(p, "groups", group_set)) {
      list.push_back(Canonical(p, kPermissionFields, "resource_type"));
    }
  }
  return Json{{"permissions", std::move(list)}};
}

}  // namespace standins::platform
