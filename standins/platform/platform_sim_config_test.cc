// platform-sim's configuration store and directory and their server streams: writes by revision,
// contended writers, users, groups and permissions, injected events, deadlines and idle streams.
#include <gtest/gtest.h>

#include "standins/platform/platform_sim_testutil.h"

namespace standins::testing::platform_sim {
namespace {

TEST_F(PlatformSimTest, ConfigStoreWritesByRevisionAndStreamsTheUpdate) {
  auto stub = config::PlatformConfigResource::NewStub(channel_);
  config::GetConfigRequest get;
  get.set_configkey("leader_tracker");
  config::ConfigModel absent;
  auto ctx = Ctx(admin_);
  ASSERT_TRUE(stub->GetConfig(ctx.get(), get, &absent).ok());
  EXPECT_EQ(absent.config(), "");
  EXPECT_EQ(absent.revision(), 0);

  auto other = NewChannel();
  auto own = OpenConfigStream(channel_, admin_);  // on the writer's channel
  auto foreign = OpenConfigStream(other, admin_);
  own.reader->WaitForInitialMetadata();
  foreign.reader->WaitForInitialMetadata();

  const std::string text = R"({"nodeId":"n1"})";
  EXPECT_TRUE(SetConfig(*channel_, "leader_tracker", text, 1).ok());
  auto again = SetConfig(*channel_, "leader_tracker", R"({"nodeId":"n2"})", 1);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(again.error_message().find("revision 1"), std::string::npos) << again.error_message();
  EXPECT_NE(again.error_message().find("stored revision 1"), std::string::npos);

  // A record seeded through the control API at a revision of its choice, with its event.
  ASSERT_TRUE(sim_->SeedStore("p2p_join_key", {{"config", "{}"}, {"revision", 5}}));
  EXPECT_EQ(SetConfig(*channel_, "p2p_join_key", "{}", 5).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(SetConfig(*channel_, "p2p_join_key", "{}", 6).ok());

  for (auto* s : {&own, &foreign}) {
    std::vector<std::pair<std::string, int64_t>> events;
    config::AffectedConfigsResponse event;
    while (events.size() < 3 && s->reader->Read(&event)) {
      ASSERT_EQ(event.type(), config::UPDATE);
      events.emplace_back(event.configuration().configkey(), event.configuration().revision());
      if (events.size() == 1) {
        EXPECT_EQ(event.configuration().config(), text);
      }
    }
    EXPECT_EQ(events, (std::vector<std::pair<std::string, int64_t>>{
                          {"leader_tracker", 1}, {"p2p_join_key", 5}, {"p2p_join_key", 6}}));
    s->ctx->TryCancel();
    s->reader->Finish();
  }
  ASSERT_TRUE(sim_->Store("leader_tracker"));
  EXPECT_EQ((*sim_->Store("leader_tracker"))["config"], text);
}

TEST_F(PlatformSimTest, ContendedWritersGetOneSuccessPerRoundAndStreamsSeeEveryRevisionInOrder) {
  constexpr int kClients = 8;
  constexpr int kRounds = 100;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kClients; ++i) channels.push_back(NewChannel());
  // The rounds are about contention, not connecting: gRPC now and then fails a first connect at
  // once (about one in a few hundred here, "connect: No such file or directory"), and a call that
  // does not wait for ready would then fail every round of the 1 s back-off.
  for (auto& ch : channels) {
    ASSERT_TRUE(ch->WaitForConnected(std::chrono::system_clock::now() + 30s));
  }

  std::array<std::vector<int64_t>, 2> seen;
  std::vector<OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(OpenConfigStream(NewChannel(), admin_));
    streams.back().reader->WaitForInitialMetadata();
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      config::AffectedConfigsResponse event;
      while (seen[i].size() < static_cast<size_t>(kRounds) && streams[i].reader->Read(&event)) {
        if (event.type() == config::UPDATE) seen[i].push_back(event.configuration().revision());
      }
    });
  }

  std::vector<std::atomic<int>> successes(kRounds + 1);
  std::barrier round(kClients);
  std::vector<std::thread> writers;
  for (int c = 0; c < kClients; ++c) {
    writers.emplace_back([&, c] {
      for (int r = 1; r <= kRounds; ++r) {
        round.arrive_and_wait();
        auto st =
            SetConfig(*channels[c], "leader_tracker", "{\"node\":" + std::to_string(c) + "}", r);
        if (st.ok()) {
          ++successes[r];
        } else {
          EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << st.error_message();
        }
        round.arrive_and_wait();
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();

  for (int r = 1; r <= kRounds; ++r) EXPECT_EQ(successes[r].load(), 1) << "round " << r;
  EXPECT_EQ((*sim_->Store("leader_tracker"))["revision"], kRounds);
  std::vector<int64_t> expected(kRounds);
  for (int r = 0; r < kRounds; ++r) expected[r] = r + 1;
  EXPECT_EQ(seen[0], expected);
  EXPECT_EQ(seen[1], expected);
  for (auto& s : streams) {
    s.ctx->TryCancel();
    s.reader->Finish();
  }
}

TEST_F(PlatformSimTest, UsersGroupsAndPermissionsInTheServiceShapes) {
  ASSERT_TRUE(sim_->PutGroup(
      "ops", {{"description", "operators"}, {"custom_data", {{"depotry_admin", "true"}}}}));
  ASSERT_TRUE(sim_->PutUser("alice", {{"email", "alice@example.com"}, {"groups", {"ops"}}}));
  ASSERT_TRUE(sim_->PutPermission(
      "p1", {{"resource_type", "REPO"},
             {"custom_data", R"({"repoKeys":["libs"]})"},
             {"actions", {{"users", {{"alice", {"READ"}}}}, {"groups", {{"ops", {"MANAGE"}}}}}}}));
  ASSERT_TRUE(sim_->PutPermission("p2", {{"actions", {{"users", {{"bob", {"READ"}}}}}}}));

  auto user = Rest("GET", "/api/v1/users/alice?expand=groups", "", admin_);
  ASSERT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(json::parse(user.body),
            json::parse(R"({"username":"alice","email":"alice@example.com","groups":[
              {"description":"operators","group_name":"ops",
               "custom_data":{"depotry_admin":"true"}}]})"));
  auto unknown = Rest("GET", "/api/v1/users/mallory?expand=groups", "", admin_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(json::parse(unknown.body).contains("errors"));
  EXPECT_EQ(Rest("GET", "/api/v1/users/alice?expand=groups").status, 401);

  auto groups = Rest("POST", "/api/v1/groups/names", R"({"group_names":["ops","none"]})", admin_);
  ASSERT_EQ(groups.status, 200);
  auto group_list = json::parse(groups.body)["groups"];
  ASSERT_EQ(group_list.size(), 1u);
  EXPECT_EQ(group_list[0]["group_name"], "ops");

  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  for (const auto& c :
       {Case{R"({"user_names":["alice"]})", {"p1"}}, Case{R"({"group_names":["ops"]})", {"p1"}},
        Case{R"({"user_names":["alice","bob"]})", {"p1", "p2"}},
        Case{R"({"user_names":["carol"]})", {}}}) {
    SCOPED_TRACE(c.body);
    auto reply = Rest("POST", "/api/v1/permissions/principal", c.body, admin_);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto list = json::parse(reply.body)["permissions"];
    ASSERT_TRUE(list.is_array()) << reply.body;
    std::vector<std::string> names;
    for (const auto& p : list) {
      names.push_back(p["name"]);
      EXPECT_TRUE(p.contains("resource_type"));
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(PlatformSimTest, StreamsCarryInjectedEventsAndEndAsTold) {
  ASSERT_TRUE(sim_->Configure({{"keep_alive_ms", 20}}));
  std::vector<OpenStream<perm::PermissionResource, perm::AffectedEntitiesResponse>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(OpenPermissionStream(NewChannel(), admin_));
    streams.back().reader->WaitForInitialMetadata();
  }
  ASSERT_TRUE(sim_->PermissionEvent({{"type", "INVALIDATE"}, {"user_names", {"alice"}}}));
  for (auto& s : streams) {
    perm::AffectedEntitiesResponse event;
    do {
      ASSERT_TRUE(s.reader->Read(&event));
    } while (event.type() == perm::KEEP_ALIVE);
    EXPECT_EQ(event.type(), perm::INVALIDATE);
    ASSERT_EQ(event.user_names_size(), 1);
    EXPECT_EQ(event.user_names(0), "alice");
  }
  // The periodic KEEP_ALIVE reaches config streams too.
  auto cfg = OpenConfigStream(channel_, admin_);
  config::AffectedConfigsResponse keep_alive;
  ASSERT_TRUE(cfg.reader->Read(&keep_alive));
  EXPECT_EQ(keep_alive.type(), config::KEEP_ALIVE);
  ASSERT_TRUE(sim_->Configure({{"keep_alive_ms", 0}}));

  ASSERT_TRUE(sim_->EndStreams("permissions", "UNAVAILABLE", "going away"));
  for (auto& s : streams) {
    perm::AffectedEntitiesResponse event;
    while (s.reader->Read(&event)) {
    }
    auto status = s.reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "going away");
  }
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenStreams("permissions").value_or(1) == 0; }));
  cfg.ctx->TryCancel();
  cfg.reader->Finish();
}

TEST_F(PlatformSimTest, AStreamEndsAtItsDeadlineAndIsCountedOut) {
  auto s = OpenConfigStream(channel_, admin_, 2s);
  s.reader->WaitForInitialMetadata();
  EXPECT_EQ(sim_->OpenStreams("config").value_or(0), 1u);
  config::AffectedConfigsResponse event;
  EXPECT_FALSE(s.reader->Read(&event));
  EXPECT_EQ(s.reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenStreams("config").value_or(1) == 0; }));
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  const json& opened = journal->back();
  EXPECT_EQ(opened["method"],
            "/com.tarvos.access.v1.config.PlatformConfigResource/OnConfigAffected");
  EXPECT_LE(opened["deadline_ms"].get<int64_t>(), 2000);
}

TEST_F(PlatformSimTest, IdleStreamsHoldNoThreadOfTheirOwn) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) channels.push_back(NewChannel());
  std::vector<OpenStream<config::PlatformConfigResource, config::AffectedConfigsResponse>> streams;
  const auto open_to = [&](size_t n) {
    while (streams.size() < n) {
      streams.push_back(OpenConfigStream(channels[streams.size() % channels.size()], admin_, 120s));
      streams.back().reader->WaitForInitialMetadata();
    }
    return WaitUntil([&] { return sim_->OpenStreams("config").value_or(0) == n; });
  };
  ASSERT_TRUE(open_to(10));
  const int with_10 = ThreadCount(sim_->pid());
  ASSERT_TRUE(open_to(200));
  const int with_200 = ThreadCount(sim_->pid());
  EXPECT_LE(with_200, with_10 + 4) << "threads with 10 streams: " << with_10;
  for (auto& s : streams) s.ctx->TryCancel();
  for (auto& s : streams) s.reader->Finish();
  EXPECT_TRUE(WaitUntil([&] { return sim_->OpenStreams("config").value_or(1) == 0; }));
}

}  // namespace
}  // namespace standins::testing::platform_sim
