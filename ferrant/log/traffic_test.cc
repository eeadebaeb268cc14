#include "ferrant/log/traffic.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ferrant/log/log_testutil.h"
#include "ferrant/log/logger_impl.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/log/traffic_impl.h"

namespace ferrant::log {
namespace {

using testutil::Lines;
using testutil::ProductHome;
using testutil::ReadFile;

std::chrono::system_clock::time_point At(int h, int m, int s) {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 5} + hours{h} + minutes{m} + seconds{s} + milliseconds{999};
}

TEST(TrafficLineTest, Layout) {
  const struct {
    const char* action;
    std::string peer;
    std::string path;
    int64_t bytes;
    std::string want;
  } cases[] = {
      {"UPLOAD", "10.1.2.3", "libs/org/x.jar", 1048576,
       "20240305140709||UPLOAD|10.1.2.3|libs:org/x.jar|1048576"},
      {"DOWNLOAD", "", "x.jar", 0, "20240305140709||DOWNLOAD|unknown|x.jar|0"},
      {"UPLOAD", "1.2.3.4|forged", "libs/a\nb|c", 5,
       "20240305140709||UPLOAD|1.2.3.4%7Cforged|libs:a%0Ab%7Cc|5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTrafficLine(At(14, 7, 9), c.action, c.peer, c.path, c.bytes), c.want);
  }
}

TEST(FerrantLogConfigAdapterTest, ZeroCountsFallBack) {
  const struct {
    int size, files, wantSize, wantFiles;
  } cases[] = {{0, 0, 25, 10}, {-1, -5, 25, 10}, {1, 1, 1, 1}, {50, 3, 50, 3}};
  for (const auto& c : cases) {
    ferrantLogConfigAdapter cfg;
    cfg.maxFileSizeMb = c.size;
    cfg.maxFiles = c.files;
    EXPECT_EQ(cfg.MaxSizeMb(), c.wantSize);
    EXPECT_EQ(cfg.MaxFiles(), c.wantFiles);
    EXPECT_EQ(cfg.MaxAgeDays(), 7);
    EXPECT_TRUE(cfg.Console());
  }
}

TEST(HomeBoundLoggerConfigAdapterTest, Getters) {
  HomeBoundLoggerConfigAdapter cfg("tvmove", "/h/var/log", "/h/var/log/archived", "debug", nullptr,
                                   nullptr, nullptr, nullptr);
  EXPECT_EQ(cfg.ServiceName(), "tvmove");
  EXPECT_EQ(cfg.ServiceNameColor(), "34;1m");
  EXPECT_EQ(cfg.ApplicationLevel(), "debug");
  EXPECT_EQ(cfg.PackageLevel("anything"), "debug");
  EXPECT_EQ(cfg.LogFolder(), "/h/var/log");
  EXPECT_EQ(cfg.ArchivedLogFolder(), "/h/var/log/archived");
}

class TrafficLogTest : public ::testing::Test {
 protected:
  ProductHome home_;
};

TEST_F(TrafficLogTest, LinesGoToTheTrafficLogOneLineEach) {
  Init(home_.LogPath("ferrant-service.log"), "info");
  TrafficLogSettings settings;
  settings.MaxFileSizeMb = 7;
  InitLogger("ferrant", "tvmove", home_.home(), "info", settings);

  const commons::Context ctx = commons::Context::Background();
  LogTraffic(ctx, "UPLOAD", "", "libs/org/x.jar", 1048576);
  LogTraffic(ctx, "DOWNLOAD", "10.0.0.9\r\n20240101000000||UPLOAD|x", "libs/a\nb.jar", 3);

  const std::string text = ReadFile(home_.LogPath("ferrant-traffic.log"));
  const std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d{14}\|\|UPLOAD\|unknown\|libs:org/x\.jar\|1048576$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(
          R"(^\d{14}\|\|DOWNLOAD\|10\.0\.0\.9%0D%0A20240101000000%7C%7CUPLOAD%7Cx\|libs:a%0Ab\.jar\|3$)")))
      << lines[1];

  // The factory leaves the service log to the file logger: its writer keeps the file logger's
  // rotation settings, and the files nobody writes are not made.
  auto* installed = dynamic_cast<fileLogger*>(ServiceLogger().get());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->writer()->settings(),
            serviceLogWriterSettings(home_.LogPath("ferrant-service.log")));
  EXPECT_FALSE(std::filesystem::exists(home_.LogPath("ferrant-request.log")));
  EXPECT_FALSE(std::filesystem::exists(home_.LogPath("ferrant-metrics.log")));
}

TEST_F(TrafficLogTest, NothingIsWrittenBeforeInitLogger) {
  LogTraffic(commons::Context::Background(), "UPLOAD", "p", "a/b", 1);
  EXPECT_FALSE(std::filesystem::exists(home_.LogPath("ferrant-traffic.log")));
}

TEST_F(TrafficLogTest, SendWaitsWhileFullAndDropsOnceClosed) {
  const commons::Context ctx = commons::Context::Background();
  EXPECT_FALSE(SendTraffic(ctx, TrafficEvent{}));  // no queue yet

  TrafficQueue queue = NewTraffic(1);
  ASSERT_TRUE(SendTraffic(ctx, TrafficEvent{.Path = "first"}));

  // Full: the second put waits until an event is taken.
  bool second = false;
  std::thread producer([&] { second = SendTraffic(ctx, TrafficEvent{.Path = "second"}); });
  auto first = queue.Recv(ctx);
  producer.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Path, "first");
  EXPECT_TRUE(second);

  // Full again: a waiting put is released by the close and drops its event.
  bool third = true;
  std::thread blocked([&] { third = SendTraffic(ctx, TrafficEvent{.Path = "third"}); });
  queue.Close();
  blocked.join();
  EXPECT_FALSE(third);
  EXPECT_FALSE(SendTraffic(ctx, TrafficEvent{.Path = "fourth"}));
}

TEST_F(TrafficLogTest, AFullQueueGivesUpWhenTheContextEnds) {
  NewTraffic(1);
  ASSERT_TRUE(SendTraffic(commons::Context::Background(), TrafficEvent{}));
  auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
  cancel();
  EXPECT_FALSE(SendTraffic(ctx, TrafficEvent{}));
}

}  // namespace
}  // namespace ferrant::log
