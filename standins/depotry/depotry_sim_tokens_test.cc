// depotry-sim's download-token API, its relayed prefix, HEAD and the shaped fault replies.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/crypto/primitives.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/http_fetch.h"
#include "standins/testing/token_keys.h"

namespace standins::testing {
namespace {

using nlohmann::json;
namespace primitives = commons::crypto::primitives;

class DepotrySimTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = TestTokenKey::Create();
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::move(*key);
    auto sim = DepotrySim::Start(
        {.program = DEPOTRY_SIM_PATH, .user = "alice:pw", .token_key_file = key_->key_file()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->PutBlob("libs/a/b.bin", "bytes"));
  }

  FetchResponse Post(const std::string& target, const std::string& body,
                     const std::string& authorization) {
    auto r =
        Fetch({.method = "POST",
               .url = sim_->Url(target),
               .headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}},
               .body = body});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FetchResponse{};
  }

  // The claims of a minted token, checked against the key.
  json Claims(const FetchResponse& r) {
    json reply = json::parse(r.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("token")) return json();
    auto claims = key_->signer().VerifiedClaims(reply["token"].get<std::string>());
    EXPECT_TRUE(claims) << claims.error().message();
    return claims ? json(*claims) : json();
  }

  std::unique_ptr<TestTokenKey> key_;
  std::unique_ptr<DepotrySim> sim_;
};

TEST_F(DepotrySimTokensTest, MintsForAcceptedCallersOnly) {
  const std::string body = R"({"path":"libs/a/b.bin","expiresIn":3600})";
  auto access = [&](json claims) {
    auto t = key_->Mint(claims);
    return "Bearer " + (t ? *t : std::string());
  };
  const int64_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::string authorization;
    std::string subject;  // empty: refused with 401
  };
  const Case cases[] = {
      {"sim token", sim_->Bearer(), "admin"},
      {"basic", "Basic YWxpY2U6cHc=", "alice"},
      {"basic wrong password", "Basic YWxpY2U6eHg=", ""},
      {"access token", access({{"sub", "users/bob"}, {"aud", {"tvdep@*"}}, {"exp", now + 60}}),
       "users/bob"},
      {"access token without exp", access({{"sub", "users/c"}, {"aud", "*@*"}}), "users/c"},
      {"expired", access({{"sub", "u"}, {"aud", {"tvdep@*"}}, {"exp", now - 1}}), ""},
      {"another audience", access({{"sub", "u"}, {"aud", {"tvmove@*"}}}), ""},
      {"another key", "Bearer " + TestTokenKey::MintHs256({{"aud", {"tvdep@*"}}}, "k"), ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchResponse r = Post("/api/security/token/path", body, c.authorization);
    if (c.subject.empty()) {
      EXPECT_EQ(r.status, 401);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["path"], "libs/a/b.bin");
    json claims = Claims(r);
    EXPECT_EQ(claims["sub"], c.subject);
    EXPECT_EQ(claims["aud"], json({"tvdep@*"}));
    EXPECT_EQ(claims["scp"],
              "path.checksum:" + primitives::Sha1Hex("libs/a/b.bin") + ":read api:*");
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
    EXPECT_FALSE(claims["jti"].get<std::string>().empty());
  }
  auto counters = sim_->RouteCount("token_path");
  ASSERT_TRUE(counters);
  EXPECT_EQ(*counters, std::size(cases));
}

// Usage reports come with an access token minted for Depotry, which the other routes refuse.
TEST_F(DepotrySimTokensTest, UsageReportsTakeTheTokenRoutesCallers) {
  const int64_t now = std::time(nullptr);
  auto minted = key_->Mint({{"sub", "tvmove@node"}, {"aud", {"tvdep@*"}}, {"exp", now + 120}});
  ASSERT_TRUE(minted);
  const std::string access = "Bearer " + *minted;
  const std::string body = R"({"productId":"p2p","features":[]})";
  EXPECT_EQ(Post("/api/system/usage", body, access).status, 200);
  EXPECT_EQ(Post("/depotry/api/system/usage", body, sim_->Bearer()).status, 200);
  EXPECT_EQ(Post("/api/system/usage", body, "Bearer nonsense").status, 401);
  auto other = Fetch({.method = "GET",
                      .url = sim_->Url("/api/system/service_id"),
                      .headers = {{"Authorization", access}}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);

  auto count = sim_->RouteCount("usage");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  json first;
  for (const json& entry : *journal) {
    if (entry["route"] == "usage") {
      first = entry;
      break;
    }
  }
  EXPECT_EQ(first["body"], body);
  EXPECT_EQ(JournalHeader(first, "Authorization"), access);
}

TEST_F(DepotrySimTokensTest, BodiesPathsAndFilenames) {
  const std::string auth = sim_->Bearer();
  for (const char* bad : {"not json", R"({"path":"a"})", R"({"path":"a","expiresIn":"1"})",
                          R"({"path":"","expiresIn":1})", R"({"path":"a","expiresIn":1,"x":1})",
                          R"({"repoKey":"libs","expiresIn":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Post("/api/security/token/path", bad, auth).status, 400);
  }
  // Any well-formed path, exactly as sent, unless the sim is strict.
  FetchResponse r = Post("/api/security/token/path", R"({"path":"/x/y","expiresIn":5})", auth);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Claims(r)["scp"], "path.checksum:" + primitives::Sha1Hex("/x/y") + ":read api:*");
  ASSERT_TRUE(sim_->Configure({{"strict_token_paths", true}}));
  EXPECT_EQ(Post("/api/security/token/path", R"({"path":"/x/y","expiresIn":5})", auth).status, 404);
  EXPECT_EQ(
      Post("/api/security/token/path", R"({"path":"libs/a/b.bin","expiresIn":5})", auth).status,
      200);

  r = Post("/api/security/token/filename", R"({"repoKey":"libs","filename":"b.bin","expiresIn":9})",
           auth);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["path"], "libs/a/b.bin");
  for (const char* missing : {R"({"repoKey":"libs","filename":"c.bin","expiresIn":9})",
                              R"({"repoKey":"lib","filename":"b.bin","expiresIn":9})",
                              R"({"repoKey":"libs","filename":"a/b.bin","expiresIn":1})"}) {
    EXPECT_EQ(Post("/api/security/token/filename", missing, auth).status, 404) << missing;
  }

  // Under the relay prefix too; the journal keeps the body as sent.
  r = Post("/depotry/api/security/token/path", R"({"path":"libs/a/b.bin","expiresIn":3600})", auth);
  EXPECT_EQ(r.status, 200);
  auto journal = sim_->Journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->back()["route"], "token_path");
  EXPECT_EQ(journal->back()["body"], R"({"path":"libs/a/b.bin","expiresIn":3600})");
}

TEST_F(DepotrySimTokensTest, HeadAndShapedFaultReplies) {
  auto head = SendRaw(sim_->port(),
                      "HEAD /depotry/api/binary/services/file/" + primitives::Sha256Hex("bytes") +
                          " HTTP/1.1\r\nHost: x\r\n" + "Authorization: " + sim_->Bearer() +
                          "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
  EXPECT_NE(head->find("\r\nContent-Length: 5\r\n"), std::string::npos) << *head;
  EXPECT_TRUE(head->ends_with("\r\n\r\n")) << *head;

  ASSERT_TRUE(sim_->AddFault({{"path", "/api/security/token/path"},
                              {"status", 302},
                              {"body", R"({"token":"t","path":"p"})"},
                              {"headers",
                               {{{"name", "Set-Cookie"}, {"value", "a=1"}},
                                {{"name", "Set-Cookie"}, {"value", "b=2"}},
                                {{"name", "Location"}, {"value", "/elsewhere"}}}},
                              {"chunked", true}}));
  auto raw = SendRaw(sim_->port(),
                     "POST /api/security/token/path HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 302")) << *raw;
  EXPECT_NE(raw->find("\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nLocation: /elsewhere\r\n"),
            std::string::npos)
      << *raw;
  EXPECT_NE(raw->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(raw->ends_with("\r\n\r\n18\r\n{\"token\":\"t\",\"path\":\"p\"}\r\n0\r\n\r\n"))
      << *raw;
}

}  // namespace
}  // namespace standins::testing
