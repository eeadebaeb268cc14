#include "access/client/tokens/scope.h"

#include <gtest/gtest.h>

namespace access_client::tokens {
namespace {

constexpr std::string_view kUser = "applied-permissions/user";
constexpr std::string_view kAdmin = "applied-permissions/admin";

std::string Groups(std::string_view list) {
  return "applied-permissions/groups:" + std::string(list);
}
std::string Join(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w : words) out += (out.empty() ? "" : " ") + std::string(w);
  return out;
}

TEST(ParseScopeTest, Grammar) {
  const std::string starDev = Groups("*,dev");
  const std::string unclosed = Groups("\"team a,team b");
  struct Case {
    std::string text;
    std::vector<std::string> groups;
    bool user, admin;
    std::string error;
  } cases[] = {
      {"", {}, false, false, ""},
      {"  \t ", {}, false, false, ""},
      {"api:*", {}, false, false, ""},
      {Join({"api:*", kAdmin}), {}, false, true, ""},
      {std::string(kUser), {}, true, false, ""},
      {Join({kAdmin, kUser}), {}, true, true, ""},
      {Join({"APPLIED-PERMISSIONS/USER", "xapplied-permissions/admin"}), {}, false, false, ""},
      {Groups("a,b,a"), {"a", "b"}, false, false, ""},
      {Groups("a,\t,b\t,"), {"a", "b"}, false, false, ""},
      {Groups("  a ,b"), {"a"}, false, false, ""},  // a blank ends the list
      {Groups(""), {}, false, false, ""},
      {Groups("x"), {"x"}, false, false, ""},
      {Join({Groups("a"), Groups("a")}), {"a", "a"}, false, false, ""},
      {Join({Groups("\"team a,team b\""), kUser}), {"team a", "team b"}, true, false, ""},
      {Groups("\"team a\"") + std::string(kUser), {"team a"}, true, false, ""},
      {Groups("*"), {"*"}, false, false, ""},
      {Groups("*, *"), {"*"}, false, false, ""},
      {starDev, {"*", "dev"}, false, false, "invalid permission groups: '*,dev'"},
      {Join({Groups("ops"), starDev, kAdmin}),
       {"ops", "*", "dev"},
       false,
       false,
       "invalid permission groups: '*,dev'"},
      {Join({kUser, starDev}), {"*", "dev"}, true, false, ""},
      {Join({"api:*", starDev, kAdmin}), {"*", "dev"}, false, false, ""},
      {Groups("\"*,dev\" ") + std::string(kUser),
       {"*", "dev"},
       false,
       false,
       "invalid permission groups: '*,dev'"},
      {unclosed, {}, false, false, "missing closing \" in: 'team a,team b'"},
      {Join({Groups("a"), unclosed}),
       {"a"},
       false,
       false,
       "missing closing \" in: 'team a,team b'"},
      {Join({kUser, unclosed}), {}, true, false, ""},
      {Join({kAdmin, unclosed}), {}, false, true, ""},
      {Join({"read", unclosed}), {}, false, false, ""},
      // Outside text goes into the message as an operand, never as the format.
      {Groups("\"%d %s"), {}, false, false, "missing closing \" in: '%d %s'"},
  };
  for (const auto& c : cases) {
    auto [scope, status] = ParseScope(c.text);
    EXPECT_EQ(scope.Groups, c.groups) << c.text;
    EXPECT_EQ(scope.User, c.user) << c.text;
    EXPECT_EQ(scope.Admin, c.admin) << c.text;
    EXPECT_EQ(status ? "" : status.error().message(), c.error) << c.text;
  }
}

TEST(ParseScopeTest, LongScopesDoNotExhaustTheStack) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "api:* ";
  text += kAdmin;
  auto [scope, status] = ParseScope(text);
  EXPECT_TRUE(scope.Admin);
  EXPECT_TRUE(status.has_value());
}

}  // namespace
}  // namespace access_client::tokens
