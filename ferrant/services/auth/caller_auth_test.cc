#include "ferrant/services/auth/caller_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferrant/httpclient/httpclient_testutil.h"
#include "ferrant/services/auth/fake_client_testutil.h"

namespace ferrant::services::auth {
namespace {

using testutil::FakeClient;

class CallerAuthTest : public ::testing::Test {
 protected:
  CallerAuthenticator NewAuth() {
    return CallerAuthenticator([this]() -> httpclient::HttpClient& { return client_; },
                               [this] { return now_; });
  }
  FakeClient client_;
  tarvoskit::lru::TimePoint now_{std::chrono::seconds(1700000000)};
};

TEST_F(CallerAuthTest, AcceptedAndRefusedOutcomesAreRememberedForTheLifetime) {
  auto auth = NewAuth();
  client_.Reply(200, "");
  auto ok = auth.Authenticate(commons::Context::Background(), "http://d/api/ferrant/authorized",
                              "Bearer good");
  EXPECT_EQ(ok.status, 200);
  EXPECT_FALSE(ok.err);
  ASSERT_EQ(client_.Calls().size(), 1u);
  EXPECT_EQ(client_.Calls()[0].url, "http://d/api/ferrant/authorized");
  EXPECT_EQ(client_.Calls()[0].authorization, "Bearer good");

  client_.Reply(401, "who are you");
  auto refused = auth.Authenticate(commons::Context::Background(),
                                   "http://d/api/ferrant/authorized", "Basic dXNlcjpwdw==");
  EXPECT_EQ(refused.status, 401);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->message(), "who are you");
  EXPECT_EQ(client_.Calls()[1].authorization, "Basic dXNlcjpwdw==");

  // Within 300 s neither value goes to Depotry again, whatever it would answer now.
  client_.Reply(500, "changed");
  now_ += kCacheLifetime;
  EXPECT_EQ(auth.Authenticate(commons::Context::Background(), "http://d/api/ferrant/authorized",
                              "Bearer good")
                .status,
            200);
  auto again = auth.Authenticate(commons::Context::Background(), "http://d/api/ferrant/authorized",
                                 "Basic dXNlcjpwdw==");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.err->message(), "who are you");
  EXPECT_EQ(client_.Calls().size(), 2u);

  // Past the lifetime the value is checked anew.
  now_ += std::chrono::milliseconds(1);
  auto later = auth.Authenticate(commons::Context::Background(), "http://d/api/ferrant/authorized",
                                 "Bearer good");
  EXPECT_EQ(later.status, 500);
  EXPECT_EQ(later.err->message(), "changed");
  EXPECT_EQ(client_.Calls().size(), 3u);
}

TEST_F(CallerAuthTest, TransportFailureGives500AndIsNotRemembered) {
  auto auth = NewAuth();
  client_.Fail("connection refused");
  auto r = auth.Authenticate(commons::Context::Background(), "http://d/x", "Bearer t");
  EXPECT_EQ(r.status, 500);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "connection refused");
  client_.Reply(200, "");
  EXPECT_EQ(auth.Authenticate(commons::Context::Background(), "http://d/x", "Bearer t").status,
            200);
  EXPECT_EQ(client_.Calls().size(), 2u);
}

TEST(CallerAuthSilentDepotryTest, TheCheckEndsWithTheRequestOrItsDeadlineAndIsAskedAgain) {
  httpclient::testing::LoopbackPort depotry(httpclient::testing::LoopbackPort::Mode::kSilent);
  auto client = httpclient::testing::ImpatientClient(std::chrono::milliseconds(500));
  CallerAuthenticator auth([&client]() -> httpclient::HttpClient& { return *client; });
  std::string url = depotry.Url("/api/ferrant/authorized");

  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  std::thread caller_gone([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto gone = auth.Authenticate(ctx, url, "Bearer t");
  caller_gone.join();
  EXPECT_EQ(gone.status, 500);
  ASSERT_TRUE(gone.err);
  EXPECT_TRUE(gone.err->Is(commons::kinds::kCancelled)) << gone.err->message();

  // Not remembered: the next request asks again, and its check ends at the control deadline.
  auto late = auth.Authenticate(commons::Context::Background(), url, "Bearer t");
  EXPECT_EQ(late.status, 500);
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(late.err->Is(commons::kinds::kDeadlineExceeded)) << late.err->message();
}

TEST_F(CallerAuthTest, UnreadableRefusalBodyNamesTheStatus) {
  auto auth = NewAuth();
  client_.Reply(403, "", /*fail_read=*/true);
  auto r = auth.Authenticate(commons::Context::Background(), "http://d/x", "Bearer t");
  EXPECT_EQ(r.status, 403);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "authentication failed, status code 403");
}

}  // namespace
}  // namespace ferrant::services::auth
