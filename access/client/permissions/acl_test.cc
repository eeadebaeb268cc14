#include "access/client/permissions/acl.h"

#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "access/client/permissions/acl_slot.h"
#include "access/client/permissions/fakes_testutil.h"
#include "access/client/permissions/glob.h"
#include "access/contracts/permission/permission.pb.h"
#include "commons/base/context_testutil.h"

namespace access_client::permissions {
namespace {

namespace perm = com::tarvos::access::v1::permission;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeDirectory;
using testing::GroupNamed;
using ::testing::IsEmpty;
using testing::Permission;
using ::testing::UnorderedElementsAre;
using testing::UserNamed;

using commons::testutil::kBg;
const std::map<std::string, std::string> kAdmin = {{"depotry_admin", "true"}};

ResourceDetails Repo(std::string name, DepotryRepoType type = DepotryRepoType::LOCAL,
                     std::vector<std::string> paths = {}) {
  return {std::move(name), perm::REPO, type, std::move(paths)};
}

class AclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<FakeDirectory>();
    dir_->AddGroup(GroupNamed("admins", kAdmin));
    dir_->AddGroup(GroupNamed("shouting", {{"depotry_admin", "TRUE"}}));
    dir_->AddGroup(GroupNamed("ops"));
    dir_->AddGroup(GroupNamed("readers"));
    dir_->AddUser(UserNamed("root", {GroupNamed("admins", kAdmin)}));
    dir_->AddUser(UserNamed("self-admin", {}, kAdmin));
    dir_->AddUser(UserNamed("loud", {GroupNamed("shouting", {{"depotry_admin", "TRUE"}})}));
    dir_->AddUser(UserNamed("bob"));
    dir_->AddUser(UserNamed("carol", {GroupNamed("ops")}));
    acl_ = NewAcl(dir_->Caches(logger_), logger_);
  }

  // One permission replaces all others.
  void Only(models::PermissionsResponse p) {
    SetUp();
    dir_->AddPermission(std::move(p));
  }

  std::shared_ptr<logging::RecordingLogger> logger_ = std::make_shared<logging::RecordingLogger>();
  std::unique_ptr<FakeDirectory> dir_;
  AclPtr acl_;
};

TEST_F(AclTest, AdministratorsByOwnOrGroupCustomData) {
  struct Case {
    std::string user;
    bool apply;
    std::vector<std::string> additional;
    bool admin;
  };
  const Case cases[] = {
      {"root", true, {}, true},
      {"root", false, {}, false},       // own groups do not count
      {"self-admin", false, {}, true},  // own custom data always counts
      {"loud", true, {}, false},        // "TRUE" is not "true"
      {"bob", true, {}, false},
      {"bob", false, {"admins"}, true},
      {"unknown-to-access", true, {"admins"}, true},
      {"unknown-to-access", true, {"ops", "missing"}, false},
  };
  for (const auto& c : cases) {
    auto admin = acl_->IsAdmin(kBg, c.user, c.apply, c.additional);
    ASSERT_TRUE(admin) << c.user;
    EXPECT_EQ(*admin, c.admin) << c.user << " " << c.apply;
  }
  // An administrator reads without any permission lookup.
  EXPECT_EQ(acl_->CanRead(kBg, "root", Repo("libs"), true, {}), true);
  EXPECT_EQ(dir_->PermissionLoads(), 0);
}

TEST_F(AclTest, ValidationAndLoadFailures) {
  struct Case {
    std::string user;
    ResourceDetails resource;
    std::string error;
  };
  const Case cases[] = {
      {"", Repo(""), "userName cannot be empty"},
      {"bob", Repo(""), "repository cannot be empty"},
      {"bob", {"x", perm::DESTINATION, DepotryRepoType::UNSET, {}}, "resource type is not valid"},
      {"bob",
       {"x", perm::NO_RESOURCE_TYPE, DepotryRepoType::UNSET, {}},
       "resource type is not valid"},
  };
  for (const auto& c : cases) {
    auto allowed = acl_->CanRead(kBg, c.user, c.resource, true, {});
    ASSERT_FALSE(allowed);
    EXPECT_EQ(allowed.error().message(), c.error);
  }
  EXPECT_EQ(dir_->UserLoads(""), 0);

  dir_->FailUsers(1);
  auto allowed = acl_->CanRead(kBg, "bob", Repo("libs"), true, {});
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().message(), "failed to load user: bob");
  EXPECT_FALSE(acl_->GetUserInfo(kBg, "", true, {}));
  EXPECT_EQ(acl_->GetPermittedActions(kBg, "", true, {}).error().message(),
            "failed to load user: ");
}

TEST_F(AclTest, RepositoryKeys) {
  struct Case {
    std::string keys;  // the custom data's "repoKeys" as JSON
    ResourceDetails resource;
    bool covered;
  };
  const Case cases[] = {
      {R"(["ANY"])", Repo("anything", DepotryRepoType::UNSET), true},
      {R"(["libs","ANY"])", Repo("libs"), true},
      {R"(["libs","ANY"])", Repo("libs-cache", DepotryRepoType::REMOTE), true},
      {R"(["libs","ANY"])", Repo("other"), false},
      {R"(["ANY LOCAL"])", Repo("x", DepotryRepoType::LOCAL), true},
      {R"(["ANY LOCAL"])", Repo("x", DepotryRepoType::REMOTE), false},
      {R"(["ANY LOCAL"])", Repo("x", DepotryRepoType::UNSET), false},
      {R"(["ANY REMOTE"])", Repo("x", DepotryRepoType::REMOTE), true},
      {R"(["libs","ANY REMOTE"])", Repo("x", DepotryRepoType::REMOTE), false},
      {R"(["libs-cache"])", Repo("libs", DepotryRepoType::REMOTE), true},
      {R"(["Libs"])", Repo("libs"), false},
      {R"([])", Repo("libs"), false},
  };
  for (const auto& c : cases) {
    Only(Permission("p", {{"bob", {"r"}}}, {}, "repo", R"({"repoKeys":)" + c.keys + "}"));
    EXPECT_EQ(acl_->CanRead(kBg, "bob", c.resource, true, {}), c.covered)
        << c.keys << " " << c.resource.Name;
  }
}

TEST_F(AclTest, PathsThroughIncludeAndExcludePatterns) {
  struct Case {
    std::string include, exclude;
    std::vector<std::string> paths;
    bool covered;
  };
  const Case cases[] = {
      {"org/**", "org/secret/**", {"org/a/b.jar"}, true},
      {"org/**", "org/secret/**", {"org/secret/x"}, false},
      {"org/**", "org/secret/**", {"com/a"}, false},
      {"org/**", "org/secret/**", {"com/a", "org/a"}, true},  // one path is enough
      {"", "org/secret/**", {"com/a"}, true},
      {"org/*", "", {"org/a"}, true},
      {"org/*", "", {"org/a/b"}, false},
      {"com/**,org/*", "", {"org/a"}, true},
      {"org/[", "", {"org/a"}, false},  // an invalid include includes nothing
      {"", "org/[", {"org/a"}, true},   // an invalid exclude excludes nothing
  };
  for (const auto& c : cases) {
    Only(Permission("p", {{"bob", {"r"}}}, {}, "REPO",
                    nlohmann::json{{"repoKeys", nlohmann::json::array({"libs"})},
                                   {"includePattern", c.include},
                                   {"excludePattern", c.exclude}}
                        .dump()));
    EXPECT_EQ(acl_->CanRead(kBg, "bob", Repo("libs", DepotryRepoType::LOCAL, c.paths), true, {}),
              c.covered)
        << c.include << " | " << c.exclude << " | " << c.paths.back();
  }
  EXPECT_THAT(logger_->Entries(),
              Contains(logging::RecordingLogger::Entry{
                  "ERROR",
                  "Error on matching Ant pattern org/[ on string org/a: glob pattern matcher "
                  "failed to compile 'org/['"}));
}

TEST_F(AclTest, ActionsPerUserAndGroup) {
  struct Case {
    std::string user;
    std::string action;
    bool apply;
    std::vector<std::string> additional;
    bool allowed;
  };
  const Case cases[] = {
      {"bob", "r", true, {}, true},
      {"bob", "delete", true, {}, false},      // granted to ops, bob is not in it
      {"bob", "delete", true, {"ops"}, true},  // unless ops counts as his
      {"carol", "delete", true, {}, true},
      {"carol", "r", true, {}, false},        // granted to bob only
      {"bob", "r", false, {}, false},         // own permissions do not count
      {"carol", "delete", false, {}, false},  // nor own groups
      {"carol", "delete", false, {"ops"}, true},
      {"bob", "manage_data", true, {}, false},
  };
  for (const auto& c : cases) {
    Only(Permission("p", {{"bob", {"r"}}}, {{"ops", {"delete"}}}));
    ResourceDetails repo = Repo("libs");
    auto allowed = acl_->CanDoAction(kBg, c.user, repo, c.action, c.apply, c.additional);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(*allowed, c.allowed) << c.user << " " << c.action << " " << c.apply;
  }
  auto actions = acl_->GetPermittedActions(kBg, "carol", true, {});
  ASSERT_TRUE(actions);
  EXPECT_THAT(*actions, ElementsAre(std::pair<const std::string, std::string>{"delete", "delete"}));
}

TEST_F(AclTest, BuildsAndReleaseBundles) {
  struct Case {
    std::string type;
    std::string customData;
    ResourceDetails resource;
    bool allowed;
  };
  const Case cases[] = {
      {"BUILD", R"({"repoKeys":["build-1"]})", {"build-1", perm::BUILD, {}, {}}, true},
      {"BUILD", R"({"repoKeys":["build-1"]})", {"build-1-cache", perm::BUILD, {}, {}}, false},
      {"BUILD", R"({"repoKeys":["ANY"]})", {"build-1", perm::BUILD, {}, {}}, false},
      {"build", R"({"repoKeys":["build-1"]})", {"build-1", perm::BUILD, {}, {}}, true},
      {"REPO", R"({"repoKeys":["build-1"]})", {"build-1", perm::BUILD, {}, {}}, false},
      {"RELEASE_BUNDLE", R"({"repoKeys":["rb"]})", {"rb", perm::RELEASE_BUNDLE, {}, {}}, false},
      {"RELEASE_BUNDLE", R"({"repoKeys":["rb"]})", {"rb", perm::RELEASE_BUNDLE, {}, {"a/b"}}, true},
      {"RELEASE_BUNDLE",
       R"({"includePattern":"x/**"})",
       {"other", perm::RELEASE_BUNDLE, {}, {"a/b"}},
       false},
      {"RELEASE_BUNDLE", "not json", {"rb", perm::RELEASE_BUNDLE, {}, {"a/b"}}, false},
      {"NOT_A_TYPE", R"({"repoKeys":["ANY"]})", {"libs", perm::REPO, {}, {}}, false},
  };
  for (const auto& c : cases) {
    Only(Permission("p", {{"bob", {"r"}}}, {}, c.type, c.customData));
    EXPECT_EQ(acl_->CanRead(kBg, "bob", c.resource, true, {}), c.allowed)
        << c.type << " " << c.customData << " " << c.resource.Name;
  }
  // An administrator needs no permission at all.
  EXPECT_EQ(acl_->CanRead(kBg, "root", {"rb", perm::RELEASE_BUNDLE, {}, {}}, true, {}), true);
}

TEST_F(AclTest, PermittedKeysByType) {
  dir_->AddPermission(
      Permission("a", {{"bob", {"r"}}}, {}, "REPO", R"({"repoKeys":["libs","ANY"]})"));
  dir_->AddPermission(
      Permission("b", {{"bob", {"delete"}}}, {}, "repo", R"({"repoKeys":["libs"]})"));
  dir_->AddPermission(Permission("c", {{"bob", {"r"}}}, {}, "BUILD", R"({"repoKeys":["b1"]})"));
  dir_->AddPermission(
      Permission("d", {{"bob", {"r"}}}, {}, "RELEASE_BUNDLE", R"({"repoKeys":["rb"]})"));
  dir_->AddPermission(Permission("e", {{"bob", {"r"}}}, {}, "bogus", R"({"repoKeys":["x"]})"));
  dir_->AddPermission(
      Permission("f", {{"bob", {"r"}}}, {}, "DESTINATION", R"({"repoKeys":["y"]})"));

  auto all = acl_->GetPermittedReposBuildsAndReleaseBundles(kBg, "bob", true, {});
  ASSERT_TRUE(all);
  EXPECT_THAT(all->Repos, ElementsAre("libs", "ANY", "libs"));
  EXPECT_THAT(all->Builds, ElementsAre("b1"));
  EXPECT_THAT(all->ReleaseBundles, ElementsAre("rb"));
  EXPECT_THAT(
      logger_->Entries(),
      Contains(logging::RecordingLogger::Entry{
          "ERROR",
          "failed to parse resource type 'bogus'. skipping permission custom data parsing"}));

  // For an action: the type compared exactly, so "repo" does not count.
  auto forDelete =
      acl_->GetPermittedReposBuildsAndReleaseBundleForAction(kBg, "bob", "delete", true, {});
  ASSERT_TRUE(forDelete);
  EXPECT_THAT(forDelete->Repos, IsEmpty());
  auto forRead = acl_->GetPermittedReposBuildsAndReleaseBundleForAction(kBg, "bob", "r", true, {});
  ASSERT_TRUE(forRead);
  EXPECT_THAT(forRead->Repos, ElementsAre("libs", "ANY"));
  EXPECT_THAT(forRead->Builds, ElementsAre("b1"));
}

TEST_F(AclTest, UserInfoAndPermissionInfo) {
  dir_->AddPermission(Permission("own", {{"carol", {"r"}}}));
  dir_->AddPermission(Permission("ops", {}, {{"ops", {"r"}}}));
  dir_->AddPermission(Permission("readers", {}, {{"readers", {"r"}}}));

  auto info = acl_->GetUserInfo(kBg, "carol", false, {"readers", "nope"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UserName, "carol");
  ASSERT_EQ(info->Groups.size(), 1u);
  EXPECT_EQ(info->Groups[0].GroupName, "readers");
  // A copy: changing it leaves the cache as it was.
  info->Groups.clear();
  EXPECT_EQ(acl_->GetUserInfo(kBg, "carol", true, {})->Groups.size(), 1u);

  auto names = [](const std::vector<models::PermissionPtr>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p->Name);
    return out;
  };
  // The user's own name counts whatever the flag says; its own groups only with it.
  EXPECT_THAT(names(*acl_->GetPermissionsInfo(kBg, "carol", false, {"readers"})),
              ElementsAre("readers", "own"));
  EXPECT_THAT(names(*acl_->GetPermissionsInfo(kBg, "carol", true, {})), ElementsAre("ops", "own"));
  // Exactly the names passed in.
  EXPECT_THAT(names(acl_->GetEffectivePermissionsInfo(kBg, "nobody", true, {"ops"})),
              ElementsAre("ops"));
  EXPECT_THAT(acl_->GetGroupInfo(kBg, {"nope"}), IsEmpty());
  EXPECT_EQ(acl_->GetGroupInfo(kBg, {"admins", "nope"}).at(0).CustomData, kAdmin);
}

TEST(AclSlotTest, ConcurrentFirstCallsBuildOneAcl) {
  FakeDirectory dir;
  AclSlot slot;
  std::atomic<int> built{0};
  std::vector<AclPtr> got(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      got[i] = slot.GetOrCreate([&] {
        ++built;
        return NewAcl(dir.Caches(), nullptr);
      });
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(built, 1);
  for (const auto& acl : got) EXPECT_EQ(acl, slot.Get());
}

TEST(MatchAntPatternTest, GlobTable) {
  struct Case {
    std::string pattern, s;
    bool match;
  };
  const Case cases[] = {
      {"org/*", "org/a", true},
      {"org/*", "org/", true},
      {"org/*", "org/a/b", false},
      {"org/**", "org/a/b", true},
      {"org/**/x.jar", "org/a/b/x.jar", true},
      {"**", "", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c",
       "a\xC3\xA9"
       "c",
       true},  // one character, two bytes
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[\\]]", "]", true},
      {"{a,b/c}.jar", "b/c.jar", true},
      {"{a,b/c}.jar", "c.jar", false},
      {"{a,{b,c}d}", "cd", true},
      {"x{,y}", "x", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a.b(c)+", "a.b(c)+", true},
      {"a.b", "axb", false},
      {"ORG/*", "org/a", false},
      {"a,b", "a,b", true},
      {"a}", "a}", true},
  };
  for (const auto& c : cases) {
    auto matched = MatchAntPattern(c.pattern, c.s);
    ASSERT_TRUE(matched) << c.pattern << ": " << matched.error().message();
    EXPECT_EQ(*matched, c.match) << c.pattern << " ~ " << c.s;
  }
  const std::vector<std::string> bad_patterns = {
      "org/[", "[]",    "[!]",    "{a,b",
      "a\\",   "[c-a]", "{a,[b}", std::string(100000, '{') + std::string(100000, '}')};
  for (const std::string& bad : bad_patterns) {
    auto matched = MatchAntPattern(bad, "x");
    ASSERT_FALSE(matched) << bad.substr(0, 20);
    EXPECT_TRUE(matched.error().message() == "glob pattern matcher failed to compile '" + bad + "'")
        << bad.substr(0, 20);
  }
}

// A pattern that makes a backtracking matcher take exponential time is answered at once.
TEST(MatchAntPatternTest, NoBacktracking) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  const std::string s = std::string(5000, 'a') + "b";
  auto matched = MatchAntPattern(pattern + "c", s);
  ASSERT_TRUE(matched);
  EXPECT_FALSE(*matched);
}

}  // namespace
}  // namespace access_client::permissions
