#include "access/client/permissions/loading_caches.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "access/client/permissions/fakes_testutil.h"
#include "commons/base/context_testutil.h"

namespace access_client::permissions {
namespace {

using ::testing::ElementsAre;
using testing::FakeDirectory;
using testing::GroupNamed;
using testing::Permission;
using testing::UserNamed;

using commons::testutil::kBg;

std::vector<std::string> Names(const std::vector<models::PermissionPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name);
  return out;
}

std::vector<std::string> Names(const std::vector<models::Group>& list) {
  std::vector<std::string> out;
  for (const auto& g : list) out.push_back(g.GroupName);
  return out;
}

TEST(UserLoadingCacheTest, UnknownIsRememberedAndAFailureIsNot) {
  FakeDirectory dir;
  dir.AddUser(UserNamed("alice"));
  auto cache = dir.Caches().users;

  // Known, unknown (404), then each again from the cache.
  for (int round = 0; round < 2; ++round) {
    auto alice = cache->User(kBg, "alice");
    EXPECT_TRUE(alice.found);
    ASSERT_TRUE(alice.user);
    EXPECT_EQ(alice.user->UserName, "alice");
    auto ghost = cache->User(kBg, "ghost");
    EXPECT_TRUE(ghost.found);
    EXPECT_FALSE(ghost.user);
  }
  EXPECT_EQ(dir.UserLoads("alice"), 1);
  EXPECT_EQ(dir.UserLoads("ghost"), 1);

  // A failed lookup is not found and asked again next time.
  dir.FailUsers(1);
  dir.AddUser(UserNamed("bob"));
  EXPECT_FALSE(cache->User(kBg, "bob").found);
  EXPECT_TRUE(cache->User(kBg, "bob").user);
  EXPECT_EQ(dir.UserLoads("bob"), 2);

  EXPECT_FALSE(cache->User(kBg, "").found);
  EXPECT_EQ(dir.UserLoads(""), 0);

  cache->DeleteUser("alice");
  (void)cache->User(kBg, "alice");
  EXPECT_EQ(dir.UserLoads("alice"), 2);
}

// The lookup's context reaches the loader (and so its REST call), not the cache's own.
TEST(UserLoadingCacheTest, TheLoaderRunsUnderTheCallersContext) {
  std::optional<commons::Context> seen;
  auto cache = NewUsersLoadingCache(
      kBg,
      [&seen](const commons::Context& ctx, const std::string&) {
        seen = ctx;
        return LoadedUser{};
      },
      commons::Duration::zero(), nullptr);
  auto [ended, cancel] = commons::WithCancel(kBg);
  cancel();
  EXPECT_FALSE(cache->User(ended, "alice").found);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Done());
}

TEST(GroupLoadingCacheTest, LoadsOnlyMissingNamesAndKeepsNothingOfAFailedLoad) {
  FakeDirectory dir;
  dir.AddGroup(GroupNamed("admins"));
  dir.AddGroup(GroupNamed("devs"));
  auto cache = dir.Caches().groups;

  EXPECT_TRUE(cache->Groups(kBg, {}).empty());
  EXPECT_EQ(dir.GroupLoads(), 0);

  EXPECT_THAT(Names(cache->Groups(kBg, {"admins", "nobody", "admins"})), ElementsAre("admins"));
  EXPECT_EQ(dir.GroupLoads(), 1);
  // "nobody" is known to be absent, "admins" is held: no request.
  EXPECT_THAT(Names(cache->Groups(kBg, {"nobody", "admins"})), ElementsAre("admins"));
  EXPECT_EQ(dir.GroupLoads(), 1);

  // A failed load returns what is held and records nothing: the next lookup asks again.
  dir.FailGroups(1);
  EXPECT_THAT(Names(cache->Groups(kBg, {"admins", "devs"})), ElementsAre("admins"));
  EXPECT_EQ(dir.GroupLoads(), 2);
  auto both = Names(cache->Groups(kBg, {"admins", "devs"}));
  std::sort(both.begin(), both.end());
  EXPECT_THAT(both, ElementsAre("admins", "devs"));
  EXPECT_EQ(dir.GroupLoads(), 3);

  cache->CleanGroupCache();
  (void)cache->Groups(kBg, {"nobody"});
  EXPECT_EQ(dir.GroupLoads(), 4);
}

TEST(PermissionsLoadingCacheTest, LoadsOnceAndDropsDuplicatesInOrder) {
  FakeDirectory dir;
  dir.AddPermission(Permission("p-shared", {{"alice", {"r"}}}, {{"g1", {"r"}}, {"g2", {"r"}}}));
  dir.AddPermission(Permission("p-g2", {}, {{"g2", {"delete"}}}));
  auto cache = dir.Caches().permissions;

  auto first = cache->Permissions(kBg, "alice", {"g1", "g2"});
  EXPECT_THAT(Names(first), ElementsAre("p-shared", "p-g2"));
  EXPECT_EQ(dir.PermissionLoads(), 1);
  EXPECT_EQ(dir.LastPermissionLoad(), std::make_pair(std::vector<std::string>{"alice"},
                                                     std::vector<std::string>{"g1", "g2"}));
  // Shared records: the same object on the next lookup, which makes no request.
  auto again = cache->EffectivePermissions(kBg, "alice", {"g1", "g2"});
  EXPECT_THAT(Names(again), ElementsAre("p-shared", "p-g2"));
  EXPECT_EQ(again[0].get(), first[0].get());
  EXPECT_EQ(dir.PermissionLoads(), 1);

  // A user without permissions and an empty user name get negative entries.
  EXPECT_TRUE(cache->Permissions(kBg, "", {"g-none"}).empty());
  EXPECT_EQ(dir.LastPermissionLoad().first, std::vector<std::string>{""});
  EXPECT_TRUE(cache->Permissions(kBg, "", {"g-none"}).empty());
  EXPECT_EQ(dir.PermissionLoads(), 2);

  // Only the named entries go.
  cache->DeletePermission({"alice"}, {});
  EXPECT_THAT(Names(cache->Permissions(kBg, "alice", {"g2"})), ElementsAre("p-g2", "p-shared"));
  EXPECT_EQ(dir.PermissionLoads(), 3);
  EXPECT_THAT(Names(cache->Permissions(kBg, "alice", {"g1"})), ElementsAre("p-shared"));
  EXPECT_EQ(dir.PermissionLoads(), 3);
}

TEST(PermissionsLoadingCacheTest, APermissionIsRecordedOnlyUnderTheNamesAskedFor) {
  FakeDirectory dir;
  dir.AddPermission(
      Permission("p-alice-bob", {{"alice", {"r"}}, {"bob", {"r"}}}, {{"ops", {"r"}}}));
  dir.AddPermission(Permission("p-bob", {{"bob", {"delete"}}}));
  auto cache = dir.Caches().permissions;

  EXPECT_THAT(Names(cache->Permissions(kBg, "alice", {})), ElementsAre("p-alice-bob"));
  // Neither bob nor ops got a partial entry from alice's load.
  EXPECT_THAT(Names(cache->Permissions(kBg, "bob", {})), ElementsAre("p-alice-bob", "p-bob"));
  EXPECT_EQ(dir.PermissionLoads(), 2);
  EXPECT_THAT(Names(cache->Permissions(kBg, "bob", {"ops"})), ElementsAre("p-alice-bob", "p-bob"));
  EXPECT_EQ(dir.PermissionLoads(), 3);
}

TEST(PermissionsLoadingCacheTest, AFailedLoadStoresNothing) {
  FakeDirectory dir;
  dir.AddPermission(Permission("p", {{"alice", {"r"}}}));
  auto cache = dir.Caches().permissions;
  dir.FailPermissions(1);
  EXPECT_TRUE(cache->Permissions(kBg, "alice", {}).empty());
  EXPECT_THAT(Names(cache->Permissions(kBg, "alice", {})), ElementsAre("p"));
  EXPECT_EQ(dir.PermissionLoads(), 2);
}

TEST(LoadingCachesTest, AMissingLoaderPanicsWithItsText) {
  auto logger = std::make_shared<logging::RecordingLogger>();
  const commons::Duration d{0};
  EXPECT_THROW(NewUsersLoadingCache(kBg, nullptr, d, logger), commons::PanicError);
  EXPECT_THROW(NewGroupsLoadingCache(kBg, nullptr, d, logger), commons::PanicError);
  EXPECT_THROW(NewPermissionsLoadingCache(kBg, nullptr, d, logger), commons::PanicError);
  using Entry = logging::RecordingLogger::Entry;
  EXPECT_THAT(
      logger->Entries(),
      ElementsAre(
          Entry{"PANIC",
                "ERROR [UserLoadingCache] Failed to init UsersLoadingCache, loadUser cannot be "
                "empty"},
          Entry{"PANIC",
                "ERROR [GroupsLoadingCache] Failed to init GroupsLoadingCache, loadGroups cannot "
                "be empty"},
          Entry{"PANIC",
                "ERROR [PermissionsLoadingCache] Failed to init PermissionsLoadingCache, "
                "loadPermissions cannot be empty"}));
}

// A load reads the directory, then the directory changes and the change's invalidation arrives
// (by name, or as an emptying of the cache), then the load returns its older answer. That answer
// is the caller's, but it is not kept: the next check sees the new state.
TEST(LoadingCachesTest, AnInvalidationDuringALoadIsNotUndoneByIt) {
  for (const bool emptied : {false, true}) {
    SCOPED_TRACE(emptied ? "cache emptied" : "names deleted");
    FakeDirectory dir;
    dir.AddUser(UserNamed("alice", {}, {{"v", "old"}}));
    dir.AddGroup(GroupNamed("devs", {{"v", "old"}}));
    dir.AddPermission(Permission("p-write", {{"alice", {"write"}}}, {{"devs", {"write"}}}));
    auto caches = dir.Caches();

    dir.AfterNextLoad([&] {
      dir.AddUser(UserNamed("alice", {}, {{"v", "new"}}));
      emptied ? caches.users->CleanUserCache() : caches.users->DeleteUser("alice");
    });
    EXPECT_EQ(caches.users->User(kBg, "alice").user->CustomData.at("v"), "old");
    EXPECT_EQ(caches.users->User(kBg, "alice").user->CustomData.at("v"), "new");

    dir.AfterNextLoad([&] {
      dir.AddGroup(GroupNamed("devs", {{"v", "new"}}));
      emptied ? caches.groups->CleanGroupCache() : caches.groups->DeleteGroup("devs");
    });
    EXPECT_EQ(caches.groups->Groups(kBg, {"devs"}).at(0).CustomData.at("v"), "old");
    EXPECT_EQ(caches.groups->Groups(kBg, {"devs"}).at(0).CustomData.at("v"), "new");

    // A revoked permission, announced for the user and the group while they load.
    dir.AfterNextLoad([&] {
      dir.RemovePermission("p-write");
      emptied ? caches.permissions->CleanPermissionCache()
              : caches.permissions->DeletePermission({"alice"}, {"devs"});
    });
    EXPECT_THAT(Names(caches.permissions->Permissions(kBg, "alice", {"devs"})),
                ElementsAre("p-write"));
    EXPECT_THAT(Names(caches.permissions->Permissions(kBg, "alice", {"devs"})), ElementsAre());
    EXPECT_THAT(Names(caches.permissions->Permissions(kBg, "alice", {})), ElementsAre());
    EXPECT_EQ(dir.PermissionLoads(), 2);
  }
}

// An invalidation of other names during a load does not keep the load's answer out.
TEST(LoadingCachesTest, ALoadIsKeptWhenOnlyOtherNamesWereInvalidated) {
  FakeDirectory dir;
  dir.AddUser(UserNamed("alice"));
  dir.AddPermission(Permission("p", {{"alice", {"r"}}}, {{"devs", {"r"}}}));
  auto caches = dir.Caches();
  dir.AfterNextLoad([&] { caches.users->DeleteUser("bob"); });
  EXPECT_TRUE(caches.users->User(kBg, "alice").user);
  dir.AfterNextLoad([&] { caches.permissions->DeletePermission({"bob"}, {"ops"}); });
  EXPECT_THAT(Names(caches.permissions->Permissions(kBg, "alice", {"devs"})), ElementsAre("p"));
  EXPECT_THAT(Names(caches.permissions->Permissions(kBg, "alice", {"devs"})), ElementsAre("p"));
  EXPECT_EQ(dir.UserLoads("alice"), 1);
  (void)caches.users->User(kBg, "alice");
  EXPECT_EQ(dir.UserLoads("alice"), 1);
  EXPECT_EQ(dir.PermissionLoads(), 1);
}

// Lookups, deletions and emptying from many tasks at once; every answer stays whole.
TEST(LoadingCachesTest, ConcurrentLookupsAndInvalidation) {
  FakeDirectory dir;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    dir.AddUser(UserNamed("u" + n, {GroupNamed("g" + n)}));
    dir.AddGroup(GroupNamed("g" + n));
    dir.AddPermission(Permission("p" + n, {{"u" + n, {"r"}}}, {{"g" + n, {"r"}}}));
  }
  auto caches = dir.Caches();
  std::vector<std::thread> tasks;
  std::atomic<bool> wrong{false};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      const std::string n = std::to_string(t);
      for (int i = 0; i < 300; ++i) {
        auto u = caches.users->User(kBg, "u" + n);
        if (!u.found || !u.user || u.user->UserName != "u" + n) wrong = true;
        if (caches.groups->Groups(kBg, {"g" + n}).size() != 1) wrong = true;
        auto p = caches.permissions->Permissions(kBg, "u" + n, {"g" + n});
        if (p.size() != 1 || p[0]->Name != "p" + n) wrong = true;
      }
    });
  }
  tasks.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i % 4);
      caches.users->DeleteUser("u" + n);
      caches.groups->DeleteGroup("g" + n);
      caches.permissions->DeletePermission({"u" + n}, {"g" + n});
      if (i % 50 == 0) caches.CleanAll();
    }
  });
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace access_client::permissions
