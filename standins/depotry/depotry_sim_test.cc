// depotry-sim as a real process (fixture in depotry_sim_testutil.h): the Depotry calls, blobs by
// path, by checksum and in parts, the token check, and many clients at once. Targets and
// connections are in depotry_sim_http_test.cc, the control API and its fault switches in
// depotry_sim_control_test.cc.
#include <gtest/gtest.h>

#include "standins/depotry/depotry_sim_testutil.h"

namespace standins::testing::depotry_sim {
namespace {

TEST_F(DepotrySimTest, StoredBlobIsServedByStorageFileAndParts) {
  // Over 1 MiB, so curl waits for "100 Continue" before it sends the body.
  const std::string content = Pattern(3 * 1024 * 1024 + 17, 7);
  const std::string sha = Sha256Of(content);
  const std::string size = std::to_string(content.size());

  auto put = Call("PUT", "/libs/a/b.bin", content);
  ASSERT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(json::parse(put.body)["checksums"]["sha256"], sha);
  EXPECT_EQ(std::filesystem::file_size(sim_->process().data_dir() / sha), content.size());

  auto check_served = [&] {
    auto storage = Call("GET", "/api/storage/libs/a/b.bin");
    EXPECT_EQ(storage.status, 200);
    EXPECT_EQ(storage.body,
              R"({"size":")" + size + R"(","checksums":{"sha256":")" + sha + R"("}})");

    auto file = Call("GET", "/api/binary/services/file/" + sha);
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body == content) << "file body differs, " << file.body.size() << " bytes";

    const size_t n = content.size();
    auto parts = Call("POST", "/api/binary/services/parts/" + sha,
                      json{{"parts",
                            {{{"start", 1000}, {"end", 2000}},
                             {{"start", 0}, {"end", 10}},
                             {{"start", n - 5}, {"end", n + 100}}}}}
                          .dump());
    EXPECT_EQ(parts.status, 200);
    EXPECT_TRUE(parts.body ==
                content.substr(1000, 1000) + content.substr(0, 10) + content.substr(n - 5))
        << "parts body differs, " << parts.body.size() << " bytes";
  };
  check_served();

  auto journal = Journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0]["route"], "upload");
  EXPECT_EQ(journal[0]["body_length"], content.size());
  EXPECT_EQ(journal[0]["body_sha256"], sha);
  EXPECT_FALSE(journal[0].contains("body"));  // too long to keep

  // The index lives in the data folder: a restarted sim still knows the path.
  ASSERT_TRUE(sim_->process().Restart());
  check_served();
}

TEST_F(DepotrySimTest, EveryCallButTheAuthorizedCheckNeedsTheToken) {
  const std::string sha = Put("libs/a/b.bin", "hello");
  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> calls = {
      {"GET", "/api/system/service_id", ""},
      {"POST", "/api/ferrant/register", "{}"},
      {"GET", "/api/storage/libs/a/b.bin", ""},
      {"GET", "/api/binary/services/file/" + sha, ""},
      {"POST", "/api/binary/services/parts/" + sha, R"({"parts":[{"start":0,"end":1}]})"},
      {"PUT", "/libs/other.bin", "x"},
  };
  const std::vector<HeaderList> refused = {
      {},
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", "bearer sim-token"}},
      {{"Authorization", "Basic c2ltOnNpbS10b2tlbg=="}},
  };
  for (const auto& c : calls) {
    for (const auto& headers : refused) {
      auto reply = Call(c.method, c.target, c.body, headers);
      EXPECT_EQ(reply.status, 401) << c.method << " " << c.target << " with "
                                   << (headers.empty() ? "no header" : headers[0].second);
    }
    EXPECT_LT(Call(c.method, c.target, c.body).status, 300) << c.method << " " << c.target;
  }
  // Refused uploads stored nothing.
  auto index = sim_->Index();
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 2u);

  // A new token takes effect at once; the old one is refused.
  const HeaderList old_token = sim_->AuthHeaders();
  ASSERT_TRUE(sim_->Configure({{"token", "second"}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id", "", old_token).status, 401);
  EXPECT_EQ(Call("GET", "/api/system/service_id").status, 200);
}

TEST_F(DepotrySimTest, ServiceIdRegistrationAndAuthorizedCheck) {
  auto id = Call("GET", "/api/system/service_id");
  EXPECT_EQ(id.status, 200);
  EXPECT_EQ(id.body, "tvdep@sim-node");

  auto reg =
      Call("POST", "/api/ferrant/register", R"({"internalBaseUrl":"http://127.0.0.1:8048"})");
  EXPECT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body,
            R"({"externalUrl":"","defaultProxy":{"host":"","port":0,"username":"","password":""},)"
            R"("serviceId":"tvdep@sim-node"})");

  const std::string reply =
      R"({"externalUrl":"https://x","defaultProxy":{"host":"proxy","port":3128,"username":"u","password":"p"},"serviceId":"s"})";
  ASSERT_TRUE(
      sim_->Configure({{"service_id", "tvdep@other"},
                       {"register_reply", nlohmann::ordered_json::parse(reply)},
                       {"refusals", {{"Bearer bad", {{"status", 403}, {"body", "nope"}}}}}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "tvdep@other");
  // The reply goes out as given, keys in their order.
  EXPECT_EQ(Call("POST", "/api/ferrant/register", "{}").body, reply);

  struct Case {
    HeaderList headers;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer anyone"}}, 200, ""},
      {{{"Authorization", "Bearer bad"}}, 403, "nope"},
      {{}, 401, "authentication required"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/ferrant/authorized", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(sim_->RouteCount("authorized").value_or(0), cases.size());

  // A wrong service id once: status 200 with the switch's body, then the real one.
  ASSERT_TRUE(
      sim_->AddFault({{"path", "/api/system/service_id"}, {"status", 200}, {"body", "junk"}}));
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "junk");
  EXPECT_EQ(Call("GET", "/api/system/service_id").body, "tvdep@other");
}

TEST_F(DepotrySimTest, PartsRangesAreCheckedAndClamped) {
  const std::string content = Pattern(100, 9);
  const std::string sha = Put("libs/small.bin", content);
  struct Case {
    std::string body;
    long status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"parts":[{"start":10,"end":20},{"start":0,"end":5}]})", 200,
       content.substr(10, 10) + content.substr(0, 5)},
      {R"({"parts":[{"start":90,"end":1000}]})", 200, content.substr(90)},
      {R"({"parts":[{"start":500,"end":600}]})", 200, ""},
      {R"({"parts":[{"start":5,"end":5}]})", 200, ""},
      {R"({"parts":[]})", 200, ""},
      {R"({"parts":[{"start":-1,"end":5}]})", 400, ""},
      {R"({"parts":[{"start":0,"end":-5}]})", 400, ""},
      {R"({"parts":[{"start":5,"end":2}]})", 400, ""},
      {R"({"parts":[{"start":"0","end":2}]})", 400, ""},
      {R"({"parts":[{"start":0.5,"end":2}]})", 400, ""},
      {R"({"parts":[{"start":0}]})", 400, ""},
      {R"({"parts":{"start":0,"end":1}})", 400, ""},
      {R"({"ranges":[]})", 400, ""},
      {"not json", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/binary/services/parts/" + sha, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status == 200) {
      EXPECT_TRUE(r.body == c.expected) << c.body;
    }
  }
  const std::string one = R"({"parts":[{"start":0,"end":1}]})";
  EXPECT_EQ(Call("POST", "/api/binary/services/parts/" + std::string(64, '0'), one).status, 404);
  EXPECT_EQ(Call("POST", "/api/binary/services/parts/abc", one).status, 400);
  EXPECT_EQ(Call("GET", "/api/binary/services/file/" + sha + "/x").status, 400);
  EXPECT_EQ(Call("GET", "/api/storage/libs/none.bin").status, 404);
}

TEST_F(DepotrySimTest, ManyConcurrentClientsGetWholeBlobs) {
  const std::string content = Pattern(256 * 1024, 11);
  const std::string sha = Put("libs/shared.bin", content);
  ASSERT_TRUE(sim_->Reset());
  const int kThreads = 16, kEach = 8;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = Fetch(
            {.url = sim_->Url("/api/binary/services/file/" + sha), .headers = sim_->AuthHeaders()});
        if (r && r->status == 200 && r->body == content) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(sim_->RouteCount("file").value_or(0), static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace standins::testing::depotry_sim
