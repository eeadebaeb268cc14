#include "p2p/common/logging/logging.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "commons/sysenv/home/home.h"
#include "commons/sysenv/sysconfig/sysconfig_test_util.h"

namespace p2p::common {
namespace {

using commons::sysconfig::ConfigMap;
using commons::sysconfig::ConfigNode;
using commons::sysconfig::Value;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(WithLogDefaultsTest, ZeroAndEmptyValuesTakeTheDefaults) {
  const GenericLogConfigAdapter zero;
  const struct {
    const char* name;
    GenericLogConfigAdapter in;
    bool application;
    bool traffic;
    GenericLogConfigAdapter want;
  } cases[] = {
      {"service", zero, true, false, {"svc-service.log", 50, 7, 7, false, 1, true, 0}},
      {"request", zero, false, false, {"svc-service.log", 50, 7, 7, false, 1, false, 0}},
      {"traffic", zero, false, true, {"svc-service.log", 50, 7, 7, false, 0, false, 0}},
      {"configured",
       {"mine.log", 3, 2, 1, true, 4, true, 60},
       false,
       true,
       {"mine.log", 3, 2, 1, true, 4, true, 60}},
      {"negative size",
       {"", -1, -1, -1, false, -1, false, -5},
       false,
       false,
       {"svc-service.log", 50, -1, -1, false, -1, false, -5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithLogDefaults(c.in, "svc-service.log", c.application, c.traffic), c.want) << c.name;
  }
}

TEST(AsFileConfigTest, CompressIsTheOppositeOfDecompress) {
  auto plain = AsFileConfig({"a.log", 1, 2, 3, false, 4, true, 5});
  EXPECT_TRUE(plain->Compress());
  EXPECT_TRUE(plain->Console());
  EXPECT_EQ(plain->FileName(), "a.log");
  EXPECT_EQ(plain->MaxSizeMb(), 1);
  EXPECT_EQ(plain->MaxFiles(), 2);
  EXPECT_EQ(plain->MaxAgeDays(), 3);
  EXPECT_EQ(plain->KeepLastDecompressed(), 4);
  EXPECT_EQ(plain->RotationIntervalSecs(), 5);
  auto kept = AsFileConfig({"b.log", 0, 0, 0, true, 0, false, 0});
  EXPECT_FALSE(kept->Compress());
  EXPECT_FALSE(kept->Console());
}

TEST(GenericLogConfigAdapterBindingTest, DecodesTheKeysIgnoringCase) {
  ConfigMap in;
  in["logfilename"] = ConfigNode{Value("t.log"), nullptr};
  in["MAXSIZEINMB"] = ConfigNode{Value("12"), nullptr};
  in["maxAmountOfFiles"] = ConfigNode{Value(int64_t{3}), nullptr};
  in["maxAgeInDays"] = ConfigNode{Value(int64_t{9}), nullptr};
  in["decompress"] = ConfigNode{Value("true"), nullptr};
  in["keepLastDecompressed"] = ConfigNode{Value(int64_t{2}), nullptr};
  in["consoleOut"] = ConfigNode{Value(true), nullptr};
  in["rotationIntervalSeconds"] = ConfigNode{Value(int64_t{3600}), nullptr};
  in["unknown"] = ConfigNode{Value("ignored"), nullptr};
  GenericLogConfigAdapter got;
  ASSERT_TRUE(GenericLogConfigAdapterBinding().Decode(in, &got));
  const GenericLogConfigAdapter want{"t.log", 12, 3, 9, true, 2, true, 3600};
  EXPECT_EQ(got, want);
}

TEST(ExtractTraceIdTest, OnlyTextUnderTraceId) {
  const commons::Context root = commons::Context::Background();
  EXPECT_EQ(ExtractTraceId(root), "");
  EXPECT_EQ(ExtractTraceId(commons::WithValue(root, "traceid", std::string("abc123"))), "abc123");
  EXPECT_EQ(ExtractTraceId(commons::WithValue(root, "traceid", 42)), "");
  EXPECT_EQ(ExtractTraceId(commons::WithValue(root, "uber-trace-id", std::string("x"))), "");
}

class FixedLogConfig final : public LogConfig {
 public:
  GenericLogConfigAdapter GetApplicationLogConfig() const override { return {}; }
  commons::log::LoggerLevel GetLogLevel() const override { return "warn"; }
  GenericLogConfigAdapter GetMetricsLogConfig() const override { return {}; }
  GenericLogConfigAdapter GetRequestLogConfig() const override { return {}; }
  GenericLogConfigAdapter GetTrafficLogConfig() const override {
    GenericLogConfigAdapter traffic;
    traffic.LogFileName = "usage.log";
    return traffic;
  }
};

TEST(InitLoggerTest, WritesTheServiceAndTrafficFilesOfTheHome) {
  commons::sysconfig::testutil::ScopedEnv env;
  commons::sysconfig::testutil::TempDir dir;
  env.Set(std::string(commons::home::kProductHomeEnv), dir.path());
  auto home = commons::home::Create("tracker");
  ASSERT_TRUE(home.has_value());

  auto bearer =
      InitLogger(commons::Context::Background(), "tracker", **home, "warn", FixedLogConfig());
  const commons::Context ctx =
      commons::WithValue(commons::Context::Background(), "traceid", std::string("t-42"));
  bearer->GetLogger("peer_service")->Infofc(ctx, "below the level");
  bearer->GetLogger("peer_service")->Warningfc(ctx, "peer %s is late", "p1");
  bearer->GetTrafficLogger()->Infofc(ctx, "traffic %d", 7);

  const std::string service = ReadFile((*home)->LogDir() + "/tracker-service.log");
  EXPECT_TRUE(std::regex_search(
      service, std::regex(R"(^\S+Z \[track\] \[WARN \] \[t-42 {12}\] \[logging_test\.cc:\d+ *\] )"
                          R"(\[main {16}\] - Peer p1 is late \[peer_service\]\n$)")))
      << service;
  EXPECT_EQ(ReadFile((*home)->LogDir() + "/usage.log"), "traffic 7\n");
  EXPECT_FALSE(std::filesystem::exists((*home)->LogDir() + "/tracker-traffic.log"));
}

class EmptyLogConfig final : public LogConfig {
 public:
  explicit EmptyLogConfig(std::string level = "") : level_(std::move(level)) {}
  GenericLogConfigAdapter GetApplicationLogConfig() const override { return {}; }
  commons::log::LoggerLevel GetLogLevel() const override { return level_; }
  GenericLogConfigAdapter GetMetricsLogConfig() const override { return {}; }
  GenericLogConfigAdapter GetRequestLogConfig() const override { return {}; }
  GenericLogConfigAdapter GetTrafficLogConfig() const override { return {}; }

 private:
  std::string level_;
};

TEST(InitLoggerTest, DefaultFileNamesOfThePeer) {
  commons::sysconfig::testutil::ScopedEnv env;
  commons::sysconfig::testutil::TempDir dir;
  env.Set(std::string(commons::home::kProductHomeEnv), dir.path());
  auto home = commons::home::Create("peer");
  ASSERT_TRUE(home.has_value());

  const commons::Context ctx = commons::Context::Background();
  auto adapter = NewLoggerConfigAdapter(ctx, "peer", **home, "debug", EmptyLogConfig());
  EXPECT_EQ(adapter->LogFolder(), (*home)->LogDir());
  EXPECT_EQ(adapter->ArchivedLogFolder(), (*home)->ArchivedLogDir());
  EXPECT_EQ(adapter->ServiceNameColor(), "34;1m");
  EXPECT_EQ(adapter->ApplicationLevel(), "debug");
  EXPECT_EQ(adapter->PackageLevel("any_component"), "debug");
  EXPECT_EQ(adapter->RequestLog()->FileName(), "peer-request.log");
  EXPECT_EQ(adapter->MetricsLog()->FileName(), "peer-metrics.log");

  auto bearer = InitLogger(ctx, "peer", **home, "debug", EmptyLogConfig());
  bearer->GetLogger("download")->Debugfc(ctx, "piece %d stored", 3);
  bearer->GetTrafficLogger()->Infofc(ctx, "sent %d bytes", 10);
  EXPECT_NE(ReadFile((*home)->LogDir() + "/peer-service.log").find("Piece 3 stored [download]"),
            std::string::npos);
  EXPECT_EQ(ReadFile((*home)->LogDir() + "/peer-traffic.log"), "sent 10 bytes\n");
}

TEST(LogContextContainerTest, DefaultsAroundTheConfiguredValues) {
  const struct {
    const char* name;
    LogFile file;
    GenericLogConfigAdapter configured;
    GenericLogConfigAdapter want;  // the container's answers
  } cases[] = {
      {"service, nothing set", LogFile::kApplication, {},
       {"s-service.log", 50, 7, 7, false, 1, true, 0}},
      {"request, nothing set", LogFile::kRequest, {},
       {"s-request.log", 50, 7, 7, false, 1, false, 0}},
      {"metrics, nothing set", LogFile::kMetrics, {},
       {"s-metrics.log", 50, 7, 7, false, 1, false, 0}},
      {"traffic, nothing set", LogFile::kTraffic, {},
       {"s-traffic.log", 50, 7, 7, false, 0, false, 0}},
      {"traffic, all set", LogFile::kTraffic, {"t.log", 5, 3, 2, true, 4, true, 60},
       {"t.log", 5, 3, 2, true, 4, true, 60}},
      {"service console stays on", LogFile::kApplication, {"", 0, 0, 0, true, 0, false, 0},
       {"s-service.log", 50, 7, 7, true, 1, true, 0}},
  };
  for (const auto& c : cases) {
    auto got = NewLogContextContainer(c.file, "s", AsFileConfig(c.configured));
    const GenericLogConfigAdapter answers{
        got->FileName(),   got->MaxSizeMb(),          got->MaxFiles(), got->MaxAgeDays(),
        !got->Compress(),  got->KeepLastDecompressed(), got->Console(), got->RotationIntervalSecs()};
    EXPECT_EQ(answers, c.want) << c.name;
  }
}

TEST(IsLevelDebugOrBelowTest, Levels) {
  for (const char* yes : {"DEBUG", "Trace", "debug"}) {
    EXPECT_TRUE(IsLevelDebugOrBelow(EmptyLogConfig(yes))) << yes;
  }
  for (const char* no : {"info", "warn", "", "debugging"}) {
    EXPECT_FALSE(IsLevelDebugOrBelow(EmptyLogConfig(no))) << no;
  }
}

}  // namespace
}  // namespace p2p::common
