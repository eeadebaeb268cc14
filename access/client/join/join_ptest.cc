// The join request and its errors against platform-sim's access REST API through the router.
#include "access/client/join/join.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "access/client/models/service_version.h"
#include "access/client/testing/access_sim_testutil.h"
#include "commons/base/context_testutil.h"
#include "commons/crypto/primitives.h"
#include "standins/testing/depotry_sim.h"
#include "standins/testing/ferrant_process.h"

namespace access_client::join {
namespace {

using ::standins::testing::JournalHeader;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using commons::testutil::kBg;
const std::string kFailed = "cluster join: Failed joining the cluster; Error: ";

class JoinTest : public testing::AccessSimTest {
 protected:
  void SetUp() override {
    AccessSimTest::SetUp();
    rest::SetBaseClient(rest::NewAccessClientBase());
  }

  static JoinExecutorPtr Executor(int port, std::string joinKey = sim_->join_key(),
                                  std::optional<models::ServiceVersion> version = std::nullopt) {
    const std::string base = "http://localhost:" + std::to_string(port);
    return InitExecutor(NewCredentialsService(base + "/depotry", base + "/access", ""),
                        std::move(joinKey), Registration(), std::move(version),
                        NewRouterService("localhost:" + std::to_string(port), nullptr), nullptr);
  }

  static std::string Segment(const std::string& token, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
    size_t end = token.find('.', start);
    auto decoded = commons::crypto::primitives::Base64UrlDecode(
        token.substr(start, end == std::string::npos ? std::string::npos : end - start), false);
    EXPECT_TRUE(decoded);
    return decoded.value_or("");
  }
};

TEST_F(JoinTest, PostsATokenSignedWithThePaddedKeyAsTextWithoutAuthorization) {
  auto executor = Executor(RouterPort());
  auto joined = executor->JoinAndGetCredentials(kBg);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_FALSE((*joined)->GetAdminToken().empty());
  EXPECT_EQ((*joined)->GetAccessUrl(), AccessUrl());
  // Not installed.
  EXPECT_EQ(executor->GetCredentials()->GetAdminToken(), "");

  auto posts = Entries("POST", kJoinTarget);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(JournalHeader(posts[0], "Content-Type"), "text/plain");
  EXPECT_EQ(JournalHeader(posts[0], "Authorization"), std::nullopt);
  EXPECT_EQ(JournalHeader(posts[0], "User-Agent"), models::AgentText());
  EXPECT_THAT(models::AgentText(), ::testing::EndsWith("/4.0.0"));

  const std::string token = posts[0].value("body", "");
  const std::string header = Segment(token, 0);
  const std::string claimsText = Segment(token, 1);
  std::string padded = commons::crypto::primitives::HexDecode(sim_->join_key()).value();
  ASSERT_EQ(padded.size(), 16u);
  padded.append(16, '\x10');
  EXPECT_EQ(standins::testing::SignHs256(header, claimsText, padded), token);
  auto claims = nlohmann::json::parse(claimsText);
  EXPECT_EQ(claims["service_id"], "tvmove@a1");
  EXPECT_EQ(claims["node_id"], "n1");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 180000);
}

TEST_F(JoinTest, TheServerVersionExtendsTheUserAgent) {
  auto executor =
      Executor(RouterPort(), sim_->join_key(), models::ServiceVersion{"ferrant", "7.1.0", "abc"});
  ASSERT_TRUE(executor->JoinAndGetCredentials(kBg));
  auto posts = Entries("POST", kJoinTarget);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(JournalHeader(posts[0], "User-Agent"), models::AgentText() + " ferrant/7.1.0 abc");
}

TEST_F(JoinTest, RefusedJoinsNameTheirCause) {
  struct Case {
    nlohmann::json fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"join", 502}},
       "Error while trying to connect to service registry (Bad Gateway). Please review router "
       "request log for additional information"},
      // The message is data: its percent verbs come back as they were sent.
      {{{"join", 400}, {"errors", {{{"code", "X"}, {"message", "bad %d %s 100%"}}}}},
       "bad %d %s 100%"},
      {{{"method", "POST"}, {"path", kJoinTarget}, {"status", 500}, {"body", ""}},
       "Error response from service registry with no message, status code: 500"},
      // A reply without a token is no join: every later call would be refused.
      {{{"join", 200}}, "Error response from service registry with no message, status code: 200"},
  };
  auto executor = Executor(RouterPort());
  for (const Case& c : cases) {
    ASSERT_TRUE(sim_->AddFault(c.fault));
    auto failed = executor->JoinAndGetCredentials(kBg);
    ASSERT_FALSE(failed) << c.fault.dump();
    EXPECT_EQ(failed.error().message(), kFailed + c.want) << c.fault.dump();
  }
}

TEST_F(JoinTest, AnInvalidKeyOrNoRouterFailsAsAConnectionProblem) {
  auto badKey = Executor(RouterPort(), "0g");
  auto failed = badKey->JoinAndGetCredentials(kBg);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith(kFailed + "Error while trying to connect to local router at address: "));
  EXPECT_THAT(Entries("POST", kJoinTarget), IsEmpty());

  const standins::testing::ClosedPort closed;
  auto noRouter = Executor(closed.port);
  failed = noRouter->JoinAndGetCredentials(kBg);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith(kFailed + "Error while trying to connect to local router at address: "));
}

}  // namespace
}  // namespace access_client::join
