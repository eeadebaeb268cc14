#include "ferrant/services/access/token_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "commons/base/format.h"

namespace ferrant::services::access {
namespace {

using access_client::models::VerifyResult;
using namespace std::chrono_literals;

// Answers from a script; VerifyToken may hold until released.
class ScriptedClient final : public TokenServiceClient {
 public:
  std::optional<commons::Error> verifyFails;
  std::optional<commons::Error> refused;
  std::optional<commons::Error> adminFails;
  bool admin = true;
  bool hold = false;

  commons::Result<bool> IsAdmin(const commons::Context&, const VerifyResult&) override {
    if (adminFails) return commons::Unexpected(*adminFails);
    return admin;
  }
  commons::Result<VerifyResult> VerifyToken(const commons::Context&,
                                            const std::string& token) override {
    {
      std::unique_lock lock(mu_);
      seen_ = token;
      cv_.wait(lock, [&] { return !hold || released_; });
    }
    if (verifyFails) return commons::Unexpected(*verifyFails);
    VerifyResult verdict;
    verdict.VerificationError = refused;
    return verdict;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string seen_;
};

TEST(TokenServiceTest, EachStepHasItsOwnRefusal) {
  struct Case {
    const char* name;
    std::function<void(ScriptedClient&)> script;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {"administrator", [](ScriptedClient&) {}, std::nullopt},
      {"no verdict",
       [](ScriptedClient& c) { c.verifyFails = commons::Errorf("failed verifying token"); },
       "token verification failed: failed verifying token"},
      {"refused token", [](ScriptedClient& c) { c.refused = commons::Errorf("token expired"); },
       "token verification error: token expired"},
      {"administrator check failed",
       [](ScriptedClient& c) { c.adminFails = commons::Errorf("couldn't parse scope x"); },
       "couldn't parse scope x"},
      {"not an administrator", [](ScriptedClient& c) { c.admin = false; }, "user is not admin"},
      // A refused token never reaches the administrator check.
      {"refused before the administrator check",
       [](ScriptedClient& c) {
         c.refused = commons::Errorf("token expired");
         c.adminFails = commons::Errorf("asked");
       },
       "token verification error: token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedClient>();
    c.script(*client);
    auto tokens = NewTokenService(client);
    auto s = tokens->AssertToken(commons::Context::Background(), "the-token");
    EXPECT_EQ(client->Seen(), "the-token");
    if (!c.error) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), *c.error);
    }
  }
}

TEST(TokenServiceTest, AnswersAtTheDeadlineWhileTheVerificationStillWaits) {
  auto client = std::make_shared<ScriptedClient>();
  client->hold = true;
  auto tokens = NewTokenService(client, 100ms);
  auto s = tokens->AssertToken(commons::Context::Background(), "t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "token verification failed: context deadline exceeded");
  // The abandoned check ends on its own; the service and client outlive the call.
  tokens.reset();
  client->Release();
}

TEST(TokenServiceTest, WithoutAccessClientNoTokenPasses) {
  auto tokens = NewTokenService(NewTokenServiceClient({"tvmove", "a1"}, nullptr));
  auto s = tokens->AssertToken(commons::Context::Background(), "t");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("token verification failed: "))
      << s.error().message();
}

}  // namespace
}  // namespace ferrant::services::access
