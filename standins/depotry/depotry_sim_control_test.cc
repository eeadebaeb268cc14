// depotry-sim's control API: fault switches, cut replies and uploads, reset, and refusals of bad
// control input.
#include <gtest/gtest.h>

#include "standins/depotry/depotry_sim_testutil.h"

namespace standins::testing::depotry_sim {
namespace {

TEST_F(DepotrySimTest, FaultSwitch503TwiceThenServes) {
  const std::string sha = Put("libs/a/b.bin", "hello");
  ASSERT_TRUE(sim_->Reset());
  auto id = sim_->AddFault({{"method", "GET"},
                            {"path", "/api/binary/services/file/" + sha},
                            {"status", 503},
                            {"body", "busy"},
                            {"count", 2}});
  ASSERT_TRUE(id) << id.error().message();

  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(Call("GET", "/api/binary/services/file/" + sha).status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  EXPECT_EQ(sim_->RouteCount("file").value_or(0), 3u);

  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["status"], 503);
  EXPECT_EQ(journal[2]["status"], 200);
}

TEST_F(DepotrySimTest, ResetClearsJournalCountersAndSwitches) {
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/system/service_id"}, {"status", 500}, {"count", "always"}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("GET", "/api/system/service_id").status, 500);
  EXPECT_EQ(sim_->RouteCount("service_id").value_or(0), 3u);

  ASSERT_TRUE(sim_->Reset());
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(sim_->RouteCount("service_id").value_or(99), 0u);
  EXPECT_EQ(Call("GET", "/api/system/service_id").status, 200);
}

TEST_F(DepotrySimTest, DropAfterBytesCutsTheReplyOrTheUpload) {
  const std::string content = Pattern(100000, 3);
  const std::string sha = Put("libs/big.bin", content);
  ASSERT_TRUE(sim_->Reset());
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/binary/services/file/*"}, {"drop_after_bytes", 1000}}));

  const std::string get = "GET /api/binary/services/file/" + sha +
                          " HTTP/1.1\r\nHost: sim\r\nAuthorization: " + sim_->Bearer() + "\r\n\r\n";
  auto raw = SendRaw(sim_->port(), get);
  ASSERT_TRUE(raw) << raw.error().message();
  RawReply cut = ParseRaw(*raw);
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.head.find("Content-Length: 100000"), std::string::npos) << cut.head;
  EXPECT_TRUE(cut.body == content.substr(0, 1000)) << cut.body.size() << " body bytes";
  auto whole = Call("GET", "/api/binary/services/file/" + sha);  // the switch is used up
  EXPECT_TRUE(whole.body == content);

  ASSERT_TRUE(
      sim_->AddFault({{"method", "PUT"}, {"path", "/libs/cut.bin"}, {"drop_after_bytes", 5000}}));
  auto put = Fetch({.method = "PUT",
                    .url = sim_->Url("/libs/cut.bin"),
                    .headers = sim_->AuthHeaders(),
                    .body = Pattern(200000, 4)});
  EXPECT_FALSE(put && put->status == 201);
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->contains("libs/cut.bin"));
  for (const auto& e : std::filesystem::directory_iterator(sim_->process().data_dir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos) << e.path();
  }

  auto journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0]["cut"], true);
  EXPECT_EQ(journal[1]["cut"], false);
  EXPECT_EQ(journal[2]["cut"], true);
  EXPECT_EQ(journal[2]["body_length"], 5000);
  EXPECT_EQ(journal[2]["status"], 0);
}

TEST_F(DepotrySimTest, ControlCallsRefuseBadInput) {
  const std::vector<std::string> bad_faults = {
      R"({"path":"/x","status":503,"count":0})",
      R"({"path":"/x","status":503,"count":"sometimes"})",
      R"({"path":"/x","status":99})",
      R"({"path":"/x","status":700})",
      R"({"path":"/x","drop_after_bytes":-2})",
      R"({"path":"/x","delay_ms":-1})",
      R"({"path":"x","status":503})",
      R"({"path":"/x"})",
      R"({"path":"/x","status":503,"colour":"red"})",
      R"([1,2])",
  };
  for (const auto& body : bad_faults) {
    EXPECT_EQ(Call("POST", "/_sim/faults", body, HeaderList{}).status, 400) << body;
  }
  const std::vector<std::string> bad_configs = {
      R"({"token":5})",
      R"({"tokens":"x"})",
      R"({"register_reply":"x"})",
      R"({"refusals":{"Bearer x":{"status":99}}})",
      R"({"refusals":{"Bearer x":5}})",
  };
  for (const auto& body : bad_configs) {
    EXPECT_EQ(Call("POST", "/_sim/config", body, HeaderList{}).status, 400) << body;
  }
  // Nothing half-applied: the token is still the first one.
  EXPECT_EQ(Call("GET", "/api/system/service_id").status, 200);

  // A delay alone answers as usual.
  ASSERT_TRUE(sim_->AddFault({{"path", "/api/system/service_id"}, {"delay_ms", 20}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "tvdep@sim-node");
}

}  // namespace
}  // namespace standins::testing::depotry_sim
