// The ACL of the access client against platform-sim as a real process: the REST loaders on its
// access API, the invalidation stream on its gRPC port over a plain channel that carries the
// admin token as the access client's connection does.
#include <grpcpp/grpcpp.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"
#include "access/client/permissions/acl.h"
#include "access/client/permissions/cache_loaders.h"
#include "access/client/testing/admin_channel_testutil.h"
#include "access/client/testing/platform_sim_testutil.h"
#include "access/contracts/permission/permission.pb.h"
#include "commons/base/context_testutil.h"
#include "standins/testing/ferrant_process.h"

namespace access_client::permissions {
namespace {

using namespace std::chrono_literals;
using logging::RecordingLogger;
namespace perm = com::tarvos::access::v1::permission;

using commons::testutil::kBg;
constexpr const char* kStreamMethod =
    "/com.tarvos.access.v1.permission.PermissionResource/OnPermissionsAffected";

class AclPtest : public testing::PlatformSimTest, public AccountServiceSource {
 protected:
  void SetUp() override {
    PlatformSimTest::SetUp();
    auto admin = sim_->Join();
    ASSERT_TRUE(admin) << admin.error().message();
    credentials_ = join::NewCredentialsService("http://127.0.0.1:1", AccessUrl(), *admin);
    channel_ = testing::AdminChannel(sim_->grpc_target(), *admin);
    std::tie(lifecycle_, close_) = commons::WithCancel(kBg);
    logging::SetLogger(logger_);
  }
  void TearDown() override {
    close_();
    acl_.reset();
    logging::ResetLoggerForTest();
    ResetAccessPermissionsService();
    PlatformSimTest::TearDown();
  }

  std::shared_ptr<accounts::AccessUserService> GetUserService() override {
    return accounts::NewAccessUserService(credentials_);
  }
  std::shared_ptr<accounts::AccessGroupService> GetGroupService() override {
    return accounts::NewAccessGroupClient(credentials_);
  }
  std::shared_ptr<AccessPermissionsService> GetPermissionService() override {
    return std::make_shared<AccessPermissionsService>(credentials_, acl_);
  }

  // The ACL with its invalidation stream, subscribed before it is handed out.
  permissions::Acl& StartAcl(commons::Duration cycle = 0s) {
    acl_ = InitAcl(
        lifecycle_, Self(),
        [this](const commons::Context&) {
          return commons::Result<std::shared_ptr<grpc::Channel>>(channel_);
        },
        cycle);
    EXPECT_TRUE(WaitFor([] { return sim_->OpenStreams("permissions").value_or(0) == 1; }));
    return *acl_;
  }

  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The journal's records of REST targets under the access API ending with `suffix`, or of the
  // gRPC method.
  static std::vector<nlohmann::json> Calls(const std::string& what) {
    auto journal = sim_->Journal();
    EXPECT_TRUE(journal) << journal.error().message();
    std::vector<nlohmann::json> out;
    if (!journal) return out;
    for (const auto& r : *journal) {
      const std::string target = r.value("target", "");
      const std::string method = r.value("method", "");
      if (method == what || (target.size() >= what.size() &&
                             target.compare(target.size() - what.size(), what.size(), what) == 0)) {
        out.push_back(r);
      }
    }
    return out;
  }
  static size_t UserGets(const std::string& name) {
    return Calls("/access/api/v1/users/" + name + "?expand=groups").size();
  }
  static size_t GroupPosts() { return Calls("/access/api/v1/groups/names").size(); }
  static size_t PermissionPosts() { return Calls("/access/api/v1/permissions/principal").size(); }
  static size_t Subscriptions() { return Calls(kStreamMethod).size(); }

  static void PutAdminsAndPeople() {
    ASSERT_TRUE(sim_->PutGroup("admins", {{"custom_data", {{"depotry_admin", "true"}}}}));
    ASSERT_TRUE(sim_->PutGroup("shouting", {{"custom_data", {{"depotry_admin", "TRUE"}}}}));
    ASSERT_TRUE(sim_->PutGroup("ops", nlohmann::json::object()));
    ASSERT_TRUE(sim_->PutUser("root", {{"groups", {"admins"}}}));
    ASSERT_TRUE(sim_->PutUser("loud", {{"groups", {"shouting"}}}));
    ASSERT_TRUE(sim_->PutUser("alice", {{"email", "a@x"}}));
    ASSERT_TRUE(sim_->PutUser("bob", nlohmann::json::object()));
    ASSERT_TRUE(sim_->PutPermission(
        "shared", {{"resource_type", "REPO"},
                   {"custom_data", R"({"repoKeys":["libs"]})"},
                   {"actions", {{"users", {{"alice", {"r"}}, {"bob", {"r"}}}}}}}));
  }

  bool IsAdmin(const std::string& user, std::vector<std::string> additional = {}) {
    auto admin = acl_->IsAdmin(kBg, user, true, additional);
    EXPECT_TRUE(admin) << user << ": " << admin.error().message();
    return admin.value_or(false);
  }

  // The fixture as the loaders' client; it outlives them.
  std::shared_ptr<AccountServiceSource> Self() { return self_; }
  std::shared_ptr<AccountServiceSource> self_{this, [](AccountServiceSource*) {}};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  join::AuthProviderCredentialsPtr credentials_;
  std::shared_ptr<grpc::Channel> channel_;
  commons::Context lifecycle_ = kBg;
  commons::CancelFunc close_;
  AclPtr acl_;
};

TEST_F(AclPtest, AdministratorsThroughTheAccessService) {
  PutAdminsAndPeople();
  auto& acl = StartAcl();
  EXPECT_TRUE(IsAdmin("root"));
  EXPECT_FALSE(IsAdmin("loud"));  // "TRUE" is not the mark
  EXPECT_FALSE(IsAdmin("alice"));
  // A user the access service does not know, whose additional group is an administrator group.
  EXPECT_TRUE(IsAdmin("ghost", {"admins"}));
  EXPECT_FALSE(IsAdmin("ghost"));
  // The unknown user was asked for once.
  EXPECT_EQ(UserGets("ghost"), 1u);

  // A 500 on the user route is not kept: the next check asks again.
  ASSERT_TRUE(
      sim_->AddFault({{"method", "GET"}, {"path", "/access/api/v1/users/fresh"}, {"status", 500}}));
  ASSERT_TRUE(sim_->PutUser("fresh", {{"groups", {"admins"}}}));
  auto failed = acl.IsAdmin(kBg, "fresh", true, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to load user: fresh");
  EXPECT_TRUE(IsAdmin("fresh"));
  EXPECT_EQ(UserGets("fresh"), 2u);

  // A failed group load is not "no such group": the next check asks again.
  ASSERT_TRUE(sim_->PutGroup("night-admins", {{"custom_data", {{"depotry_admin", "true"}}}}));
  ASSERT_TRUE(sim_->AddFault(
      {{"method", "POST"}, {"path", "/access/api/v1/groups/names"}, {"status", 500}}));
  const size_t groupPosts = GroupPosts();
  EXPECT_FALSE(IsAdmin("bob", {"night-admins"}));
  EXPECT_TRUE(IsAdmin("bob", {"night-admins"}));
  EXPECT_EQ(GroupPosts(), groupPosts + 2);
}

TEST_F(AclPtest, PermissionsAreLoadedPerAskedName) {
  PutAdminsAndPeople();
  auto& acl = StartAcl();
  const ResourceDetails libs{"libs", perm::REPO, DepotryRepoType::LOCAL, {}};
  EXPECT_EQ(acl.CanRead(kBg, "alice", libs, true, {}), true);
  EXPECT_EQ(PermissionPosts(), 1u);
  // The permission also names bob, but alice's load made no entry for him.
  EXPECT_EQ(acl.CanRead(kBg, "bob", libs, true, {}), true);
  EXPECT_EQ(PermissionPosts(), 2u);
  EXPECT_EQ(Calls("/access/api/v1/permissions/principal").back().value("body", ""),
            R"({"user_names":["bob"]})");
  EXPECT_EQ(acl.CanRead(kBg, "bob", libs, true, {}), true);
  EXPECT_EQ(PermissionPosts(), 2u);
  EXPECT_EQ(acl.CanDelete(kBg, "bob", libs, true, {}), false);
}

TEST_F(AclPtest, EventsDropWhatTheyName) {
  PutAdminsAndPeople();
  ASSERT_TRUE(sim_->PutUser("sentinel", nlohmann::json::object()));
  StartAcl();
  for (std::string n : {"alice", "bob", "sentinel"}) (void)IsAdmin(n);
  (void)IsAdmin("bob", {"ops"});

  // KEEP_ALIVE without names changes nothing; the sentinel's removal marks the events as read.
  ASSERT_TRUE(sim_->PermissionEvent({{"type", "KEEP_ALIVE"}}));
  ASSERT_TRUE(sim_->PermissionEvent({{"type", "INVALIDATE"}, {"user_names", {"sentinel"}}}));
  ASSERT_TRUE(WaitFor([&] { return (void)IsAdmin("sentinel"), UserGets("sentinel") == 2; }));
  (void)IsAdmin("alice");
  EXPECT_EQ(UserGets("alice"), 1u);

  // INVALIDATE alice: only alice.
  ASSERT_TRUE(sim_->PermissionEvent({{"type", "INVALIDATE"}, {"user_names", {"alice"}}}));
  ASSERT_TRUE(WaitFor([&] { return (void)IsAdmin("alice"), UserGets("alice") == 2; }));
  (void)IsAdmin("bob");
  EXPECT_EQ(UserGets("bob"), 1u);

  // FULL_INVALIDATION: users, groups and permissions alike.
  const size_t groups = GroupPosts();
  const auto repo = ResourceDetails{"libs", perm::REPO, {}, {}};
  EXPECT_EQ(acl_->CanRead(kBg, "bob", repo, true, {}), true);
  const size_t permissions = PermissionPosts();
  ASSERT_TRUE(sim_->PermissionEvent({{"type", "FULL_INVALIDATION"}}));
  ASSERT_TRUE(WaitFor([&] { return (void)IsAdmin("bob"), UserGets("bob") == 2; }));
  (void)IsAdmin("bob", {"ops"});
  EXPECT_EQ(GroupPosts(), groups + 1);
  EXPECT_EQ(acl_->CanRead(kBg, "bob", repo, true, {}), true);
  EXPECT_EQ(PermissionPosts(), permissions + 1);
}

TEST_F(AclPtest, TheStreamEndsAndComesBackAsThePolicySays) {
  PutAdminsAndPeople();
  StartAcl();
  // The access service sees the subscription cycle as the stream's deadline.
  auto calls = Calls(kStreamMethod);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0]["deadline_ms"].is_number());
  EXPECT_GT(calls[0]["deadline_ms"].get<int64_t>(), 290'000);
  EXPECT_LE(calls[0]["deadline_ms"].get<int64_t>(), 300'000);

  // UNAVAILABLE: the caches are emptied and a new subscription follows.
  (void)IsAdmin("alice");
  ASSERT_TRUE(sim_->EndStreams("permissions", "UNAVAILABLE"));
  ASSERT_TRUE(WaitFor(
      [] { return Subscriptions() == 2 && sim_->OpenStreams("permissions").value_or(0) == 1; }));
  (void)IsAdmin("alice");
  EXPECT_EQ(UserGets("alice"), 2u);

  // CANCELLED: no new subscription, ever.
  ASSERT_TRUE(sim_->EndStreams("permissions", "CANCELLED"));
  const RecordingLogger::Entry stopped{
      "INFO",
      "permissions cache invalidation gRPC stream stopped gracefully - immediate cache "
      "invalidation will not work without restart"};
  ASSERT_TRUE(WaitFor([&] {
    auto e = logger_->Entries();
    return std::find(e.begin(), e.end(), stopped) != e.end();
  }));
  acl_.reset();  // waits for the subscriber, which has ended
  EXPECT_EQ(Subscriptions(), 2u);
  EXPECT_EQ(sim_->OpenStreams("permissions").value_or(99), 0u);
}

TEST_F(AclPtest, TheEndOfACycleEmptiesTheCachesAndSubscribesAgain) {
  PutAdminsAndPeople();
  StartAcl(500ms);
  (void)IsAdmin("alice");
  ASSERT_TRUE(WaitFor([] { return Subscriptions() >= 2; }));
  (void)IsAdmin("alice");
  EXPECT_EQ(UserGets("alice"), 2u);
}

TEST_F(AclPtest, TheLifetimesEndBreaksOffABlockedReceive) {
  StartAcl();
  close_();
  ASSERT_TRUE(WaitFor([] { return sim_->OpenStreams("permissions").value_or(1) == 0; }));
  acl_.reset();
  EXPECT_EQ(Subscriptions(), 1u);
}

// With nothing listening, the subscription waits for the connection until its cycle ends
// (DEADLINE_EXCEEDED) instead of failing at once as UNAVAILABLE.
TEST_F(AclPtest, ASubscriptionWaitsForTheConnection) {
  const standins::testing::ClosedPort closed;
  auto nowhere = grpc::CreateChannel(closed.Address(), grpc::InsecureChannelCredentials());
  acl_ = InitAcl(
      lifecycle_, Self(),
      [&](const commons::Context&) {
        return commons::Result<std::shared_ptr<grpc::Channel>>(nowhere);
      },
      300ms);
  const RecordingLogger::Entry refreshed{
      "DEBUG",
      "Refreshing permissions cache invalidation gRPC stream - gracefully refreshed - "
      "resubscribe expected"};
  ASSERT_TRUE(WaitFor([&] {
    auto e = logger_->Entries();
    return std::find(e.begin(), e.end(), refreshed) != e.end();
  })) << ::testing::PrintToString(logger_->Entries());
  for (const auto& [level, message] : logger_->Entries()) {
    EXPECT_NE(level, "WARN") << message;
  }
}

}  // namespace
}  // namespace access_client::permissions
