#include "p2p/common/application/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/signals/signals.h"
#include "platform/http/router.h"

namespace p2p::common::application {
namespace {

TEST(DepotryUrlTest, BaseAndRequestTarget) {
  const struct {
    const char* url;
    const char* core;
    const char* extension;
  } cases[] = {
      {"http://h:8081/base", "http://h:8081", "/base"},
      {"http://h:8081", "http://h:8081", "/"},
      {"https://h/base?a=1", "https://h", "/base?a=1"},
      {"http://h:8081/a%20b/", "http://h:8081", "/a%20b/"},
      {"http://[::1]:8081/x", "http://[::1]:8081", "/x"},
  };
  for (const auto& c : cases) {
    auto core = GetDepotryUrlCore(c.url);
    auto extension = GetDepotryUrlExtension(c.url);
    ASSERT_TRUE(core && extension) << c.url;
    EXPECT_EQ(*core, c.core) << c.url;
    EXPECT_EQ(*extension, c.extension) << c.url;
  }
  for (const char* bad : {"http://h/%zz", "http://h:8x/base", "http://h/a\nb"}) {
    EXPECT_FALSE(GetDepotryUrlCore(bad)) << bad;
    EXPECT_FALSE(GetDepotryUrlExtension(bad)) << bad;
  }
  auto bad = GetDepotryUrlExtension("http://h/%zz");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
}

TEST(UrlReferenceTest, AcceptsReferencesAndRefusesMalformedText) {
  for (std::string_view ok :
       {"", "/a/b", "a/b?c#d", "http://h", "https://u@h:8080/p%20q", "http://[::1]:80/"}) {
    EXPECT_TRUE(IsValidUrlReference(ok)) << ok;
  }
  for (std::string_view bad :
       {"http://h\n", "http://h/a b", "%zz", ":x", "http://h:8x/", "http://[::1/"}) {
    EXPECT_FALSE(IsValidUrlReference(bad)) << bad;
  }
}

TEST(UrlPortTest, PortAsWrittenOrTheParseError) {
  const struct {
    const char* url;
    const char* port;
  } cases[] = {
      {"http://localhost:8046", "8046"}, {"http://localhost:", ""}, {"http://localhost", ""},
      {"http://[::1]:80/x", "80"},       {"http://h:099", "099"},
  };
  for (const auto& c : cases) {
    auto port = GetUrlPort(c.url);
    ASSERT_TRUE(port) << c.url;
    EXPECT_EQ(*port, c.port) << c.url;
  }
  // The digits end at the "x": the rest would be a path that does not begin with "/".
  for (const char* bad : {"http://localhost:8x", "http://h:8x/", "http://h\n"}) {
    EXPECT_FALSE(GetUrlPort(bad)) << bad;
  }
}

TEST(RouterModeTest, DebugLevelPrintsEachRegisteredRoute) {
  config::InMemoryCommonConfig config;
  auto values = config.Values();
  values.LogLevel = "Debug";
  config.Set(values);
  ConfigureHttpRouterAccordingToLogLevel(config);
  EXPECT_EQ(platform::http::CurrentRouterMode(), platform::http::RouterMode::kDebug);
  platform::http::Router router;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(router.Handle("GET", "/api/v1/ping", [](auto&, auto&) {}));
  ASSERT_TRUE(router.HandlePrefix("/api/v3/p2p/", [](auto&, auto&) {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[HTTP-debug] GET    /api/v1/ping\n[HTTP-debug] ANY    /api/v3/p2p/*\n");

  values.LogLevel = "info";
  config.Set(values);
  ConfigureHttpRouterAccordingToLogLevel(config);
  EXPECT_EQ(platform::http::CurrentRouterMode(), platform::http::RouterMode::kRelease);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(router.Handle("GET", "/api/v1/other", [](auto&, auto&) {}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  platform::http::ResetRouterModeForTesting();
}

TEST(CastOsSignalChannelTest, RelaysEachValueInTurnAndClosesWithItsSource) {
  commons::Channel<int> source(4);
  auto relayed = CastOsSignalChannel(commons::Context::Background(), source);
  ASSERT_TRUE(source.Send(commons::Context::Background(), SIGINT));
  ASSERT_TRUE(source.Send(commons::Context::Background(), SIGTERM));
  source.Close();
  auto [ctx, cancel] =
      commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(20));
  auto first = relayed.Recv(ctx);
  auto second = relayed.Recv(ctx);
  auto end = relayed.Recv(ctx);
  cancel();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, SIGINT);
  EXPECT_EQ(*second, SIGTERM);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(commons::kinds::kChannelClosed));

  // Without a source nothing ever arrives.
  auto silent = CastOsSignalChannel(commons::Context::Background(), std::nullopt);
  EXPECT_FALSE(silent.TryRecv().has_value());
}

// A relay whose reader never comes must not hold its task and its source for ever: the end of
// its context closes the result while the relay waits to hand a signal over.
TEST(CastOsSignalChannelTest, TheContextEndsARelayThatNobodyReads) {
  commons::Channel<int> source(1);
  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  auto relayed = CastOsSignalChannel(ctx, source);
  ASSERT_TRUE(source.Send(commons::Context::Background(), SIGHUP));
  // The relay takes the signal and waits for a reader: the source has room again.
  auto [bound, stop] =
      commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(source.Send(bound, SIGINT));
  cancel();
  // The signal in hand may still be taken in the moment after the cancel; nothing after it is.
  auto end = relayed.Recv(bound);
  if (end) {
    EXPECT_EQ(*end, SIGHUP);
    end = relayed.Recv(bound);
  }
  stop();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(commons::kinds::kChannelClosed)) << end.error().message();
}

// The program's way of waiting for its end: SIGTERM reaches the relayed channel and the process
// exits with the signal's number.
[[noreturn]] void Child(int ready) {
  commons::Channel<int> signals(1);
  p2p::common::signals::RegisterStackDump([signals](int sig) { (void)signals.TrySend(sig); });
  auto stop = CastOsSignalChannel(commons::Context::Background(), signals);
  (void)!write(ready, "r", 1);
  auto [ctx, cancel] =
      commons::WithTimeout(commons::Context::Background(), std::chrono::seconds(20));
  auto sig = stop.Recv(ctx);
  _exit(sig ? *sig : 100);
}

TEST(CastOsSignalChannelTest, ChildExitsOnTerminate) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    Child(pipeFds[1]);
  }
  close(pipeFds[1]);
  char c = 0;
  ASSERT_EQ(read(pipeFds[0], &c, 1), 1);
  close(pipeFds[0]);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM);
}

}  // namespace
}  // namespace p2p::common::application
