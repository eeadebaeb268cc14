#include "ferrant/log/logger.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "access/client/logging/logger.h"
#include "commons/base/error.h"
#include "ferrant/log/access_client_logger.h"
#include "ferrant/log/log_testutil.h"
#include "ferrant/log/logger_impl.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/log/trace_id.h"

namespace ferrant::log {
namespace {

using std::chrono::system_clock;
using testutil::CaptureOutput;
using testutil::Lines;
using testutil::ProductHome;
using testutil::ReadFile;

const std::regex kServiceLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[tvmove\] \[INFO \] \[ {16}\] \[.{30}\] \[main {16}\] - )");

// 2024-03-05T14:07:09.070Z
system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / March / 5} + hours{14} + minutes{7} + seconds{9} + milliseconds{70} +
         microseconds{999};
}

TEST(StringToLevelTest, NamesCaseInsensitiveAndEverythingElseIsInfo) {
  const struct {
    const char* text;
    Level want;
  } cases[] = {
      {"panic", PanicLevel}, {"FATAL", FatalLevel},  {"Error", ErrorLevel}, {"warn", WarnLevel},
      {"INFO", InfoLevel},   {"Info", InfoLevel},    {"info", InfoLevel},   {"debug", DebugLevel},
      {"TRACE", TraceLevel}, {"Warning", InfoLevel}, {"", InfoLevel},       {"verbose", InfoLevel},
  };
  for (const auto& c : cases) EXPECT_EQ(stringToLevel(c.text), c.want) << c.text;
}

TEST(ServiceLineTest, LayoutByteForByte) {
  const struct {
    int level;
    const char* caller;
    const char* message;
    const char* want;
  } cases[] = {
      {WarnLevel, "server.cc:120", "listening",
       "2024-03-05T14:07:09.070Z [tvmove] [WARN ] [                ] "
       "[server.cc:120                 ] [main                ] - listening\n"},
      {InfoLevel, "", "with trailing break\n",
       "2024-03-05T14:07:09.070Z [tvmove] [INFO ] [                ] "
       "[                              ] [main                ] - with trailing break\\n\n"},
      {ErrorLevel, "", "path a\n2024-03-05T14:07:09.070Z [tvmove] [ERROR] forged\r\x01",
       "2024-03-05T14:07:09.070Z [tvmove] [ERROR] [                ] "
       "[                              ] [main                ] - "
       "path a\\n2024-03-05T14:07:09.070Z [tvmove] [ERROR] forged\\r\\x01\n"},
      {PanicLevel, "a.cc:1", "%d is kept",
       "2024-03-05T14:07:09.070Z [tvmove] [PANIC] "
       "[                ] [a.cc:1                        ] "
       "[main                ] - %d is kept\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatServiceLine(FixedTime(), c.level, "", c.caller, c.message), c.want);
  }
}

TEST(ServiceLineTest, LevelTexts) {
  const char* want[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (int level = PanicLevel; level <= TraceLevel; ++level) {
    EXPECT_EQ(levelText(level), want[level]);
  }
  EXPECT_EQ(levelText(7), "UNKNOWN");
  EXPECT_EQ(levelText(-1), "UNKNOWN");
}

TEST(ServiceLineTest, TimeIsUtcWithMillisecondsCutNotRounded) {
  EXPECT_EQ(formatUtcMillis(FixedTime()), "2024-03-05T14:07:09.070Z");
  EXPECT_EQ(formatUtcMillis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(ServiceLineTest, CallerIsBaseNameAndLineCutToLast30) {
  EXPECT_EQ(callerText("/src/ferrant/server/server.cc", 7), "server.cc:7");
  EXPECT_EQ(callerText("plain.cc", 12), "plain.cc:12");
  // 35 characters: the first five go.
  EXPECT_EQ(callerText("/x/abcde_transaction_cleanup_job.cc", 12),
            "_transaction_cleanup_job.cc:12");
}

class FileLoggerTest : public ::testing::Test {
 protected:
  commons::log::LoggerPtr Make(Level level) {
    return NewFileLogger(level, path_, {console_, [] { return FixedTime(); }});
  }
  std::string File() { return ReadFile(path_); }

  ProductHome home_;
  std::string path_ = home_.LogPath("ferrant-service.log");
  std::shared_ptr<CaptureOutput> console_ = std::make_shared<CaptureOutput>();
};

TEST_F(FileLoggerTest, WritesTheSameLineToFileAndConsoleWithCaller) {
  auto logger = Make(InfoLevel);
  // clang-format off
  logger->Infofc(commons::Context::Background(), "copied %d parts of %s", 3, "libs/x.jar"); const int line = __LINE__;
  // clang-format on
  const std::string text = File();
  EXPECT_EQ(text, console_->Text());
  EXPECT_TRUE(std::regex_search(text, kServiceLine)) << text;
  const std::string caller = "logger_test.cc:" + std::to_string(line);
  EXPECT_NE(text.find("[" + caller + std::string(30 - caller.size(), ' ') + "]"), std::string::npos)
      << text;
  EXPECT_NE(text.find("] - copied 3 parts of libs/x.jar\n"), std::string::npos) << text;
}

TEST_F(FileLoggerTest, LevelsGateAndLabelLines) {
  const commons::Context ctx = commons::Context::Background();
  {
    auto info = Make(InfoLevel);
    info->Debugfc(ctx, "hidden debug");
    info->Tracefc(ctx, "hidden trace");
    info->Warningfc(ctx, "a warning");
    info->Errorfc(ctx, "an error");
  }
  {
    auto trace = Make(TraceLevel);
    trace->Tracefc(ctx, "a trace");
  }
  {
    auto warn = Make(WarnLevel);
    warn->Infofc(ctx, "hidden info");
  }
  const std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 3u) << File();
  EXPECT_NE(lines[0].find("[WARN ]"), std::string::npos);
  EXPECT_NE(lines[1].find("[ERROR]"), std::string::npos);
  EXPECT_NE(lines[2].find("[DEBUG]"), std::string::npos);  // trace is written as debug
  EXPECT_NE(lines[2].find("- a trace"), std::string::npos);
}

TEST_F(FileLoggerTest, PanicWritesThenThrows) {
  auto logger = Make(ErrorLevel);
  EXPECT_THROW(logger->Panicfc(commons::Context::Background(), "broken %s", "invariant"),
               commons::PanicError);
  EXPECT_NE(File().find("[PANIC] [                ] "), std::string::npos);
  EXPECT_NE(File().find("- broken invariant\n"), std::string::npos);
}

TEST_F(FileLoggerTest, FatalWritesThenExits) {
  EXPECT_EXIT(
      {
        auto logger = NewFileLogger(InfoLevel, path_);
        logger->Fatalfc(commons::Context::Background(), "cannot go on: %s", "why");
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\] .* - cannot go on: why)");
  EXPECT_NE(File().find("- cannot go on: why\n"), std::string::npos);
}

TEST_F(FileLoggerTest, InitInstallsOnceAndWritesStderrAndFile) {
  EXPECT_EQ(ServiceLogger(), DefaultServiceLogger());
  const std::string other = home_.LogPath("other.log");
  commons::sysconfig::testutil::FdCapture stderrCapture(2);
  Init(path_, "info");
  Init(other, "debug");  // changes nothing
  Infof("started %s", "ferrant");
  Debugf("not at info");
  const std::string err = stderrCapture.Take();

  const std::string text = File();
  EXPECT_EQ(Lines(text).size(), 1u) << text;
  EXPECT_TRUE(std::regex_search(text, kServiceLine)) << text;
  EXPECT_NE(text.find("[logger_test.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("- started ferrant\n"), std::string::npos);
  EXPECT_NE(err.find("- started ferrant\n"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(other), "");

  auto* installed = dynamic_cast<fileLogger*>(ServiceLogger().get());
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->writer()->settings(), serviceLogWriterSettings(path_));
  EXPECT_EQ(serviceLogWriterSettings(path_).MaxSize, 50);
  EXPECT_EQ(serviceLogWriterSettings(path_).MaxAge, 3);
  EXPECT_EQ(serviceLogWriterSettings(path_).MaxBackups, 10);
  EXPECT_TRUE(serviceLogWriterSettings(path_).Compress);
}

TEST_F(FileLoggerTest, ListFormsPrintValuesAsAPrintDoes) {
  SetServiceLogger(Make(InfoLevel));
  // clang-format off
  Info("Invalid Depotry service id:", "tvdep@x"); const int line = __LINE__;
  // clang-format on
  Warn("parts", 3, 4, "of", 7);
  Error(commons::Errorf("disk gone"), 5);
  Println("a", "b", 3);
  Debug("hidden at info");
  Trace("hidden at info");
  const std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 4u) << File();
  const std::string caller = "logger_test.cc:" + std::to_string(line);
  EXPECT_NE(lines[0].find("[INFO ] [                ] [" + caller), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("] - Invalid Depotry service id:tvdep@x")) << lines[0];
  EXPECT_NE(lines[1].find("[WARN ]"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("] - parts3 4of7")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("] - disk gone 5")) << lines[2];
  EXPECT_NE(lines[3].find("[INFO ]"), std::string::npos) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("] - a b 3")) << lines[3];

  SetServiceLogger(Make(TraceLevel));
  Trace("a", "trace");
  EXPECT_NE(Lines(File()).back().find("[DEBUG]"), std::string::npos) << File();
  EXPECT_TRUE(Lines(File()).back().ends_with("] - atrace")) << File();
  EXPECT_THROW(Panic("broken", 1), commons::PanicError);
  EXPECT_TRUE(Lines(File()).back().ends_with("] - broken1")) << File();
}

TEST_F(FileLoggerTest, ALineShowsTheTraceIdOfTheSpanItsContextCarries) {
  auto logger = Make(InfoLevel);
  const commons::Context none = commons::Context::Background();
  auto jaeger = ParseJaegerSpanContext("abc:1:0:1");
  auto jaeger128 = ParseJaegerSpanContext("1f00000000000000a:2:1:ff");
  auto zipkin = ParseZipkinSpanContext("463ac35c9f6413ad48485a3953bb6124-0020000000000001-1");
  auto zipkin64 = ParseZipkinSpanContext("00f067aa0ba902b7-00f067aa0ba902b7");
  ASSERT_TRUE(jaeger && jaeger128 && zipkin && zipkin64);
  const struct {
    commons::Context ctx;
    std::string field;
  } cases[] = {
      {none, std::string(16, ' ')},
      {ContextWithSpan(none, *jaeger), "0000000000000abc"},
      {ContextWithSpan(none, *jaeger128), "0000000000000001f00000000000000a"},
      {ContextWithSpan(none, *zipkin), "463ac35c9f6413ad48485a3953bb6124"},
      {ContextWithSpan(none, *zipkin64), "00f067aa0ba902b7"},
      // The nearest span wins.
      {ContextWithSpan(ContextWithSpan(none, *zipkin), *jaeger), "0000000000000abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    logger->Infofc(c.ctx, "copied");
    EXPECT_NE(Lines(File()).back().find("[INFO ] [" + c.field + "] ["), std::string::npos)
        << Lines(File()).back();
  }
}

TEST(TraceIdTest, EachExtractorFindsOnlyItsOwnFormat) {
  const commons::Context none = commons::Context::Background();
  const auto jaeger = ContextWithSpan(none, *ParseJaegerSpanContext("abc:1:0:1"));
  const auto zipkin =
      ContextWithSpan(none, *ParseZipkinSpanContext("00f067aa0ba902b7-00000000000000f1"));
  EXPECT_EQ(JaegarTraceIdExtractor().Extract(jaeger), "0000000000000abc");
  EXPECT_EQ(JaegarTraceIdExtractor().Extract(zipkin), "");
  EXPECT_EQ(ZipkinTraceIdExtractor().Extract(zipkin), "00f067aa0ba902b7");
  EXPECT_EQ(ZipkinTraceIdExtractor().Extract(jaeger), "");
  EXPECT_EQ(NewFileLoggerTraceIdExtractor()->Extract(none), "");
  EXPECT_EQ(DelegateTraceIdExtractor().Extract(jaeger), "");
}

TEST(TraceIdTest, MalformedHeadersAreRefused) {
  for (const char* header :
       {"", "abc:1:0", "abc:1:0:1:2", "xyz:1:0:1", "0:1:0:1", "abc:0:0:1", "abc:1:0:256",
        "abc:1:0:0x1", "abc:1:0:", "100000000000000000000000000000000:1:0:1",
        "abc:11111111111111111:0:1"}) {
    EXPECT_FALSE(ParseJaegerSpanContext(header)) << header;
  }
  for (const char* header :
       {"", "1", "00f067aa0ba902b7", "0f067aa0ba902b7-00f067aa0ba902b7",
        "00f067aa0ba902b7-00f067aa0ba902b", "0000000000000000-00f067aa0ba902b7",
        "00f067aa0ba902b7-0000000000000000", "00f067aa0ba902b7-00f067aa0ba902b7-x",
        "00f067aa0ba902b7-00f067aa0ba902b7-1-12",
        "00f067aa0ba902b7-00f067aa0ba902b7-1-00f067aa0ba902b7-1",
        "g0f067aa0ba902b7-00f067aa0ba902b7"}) {
    EXPECT_FALSE(ParseZipkinSpanContext(header)) << header;
  }
  auto full = ParseZipkinSpanContext("00f067aa0ba902b7-00f067aa0ba902b7-d-0000000000000001");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Sampling, "d");
  EXPECT_EQ(full->ParentID, 1u);
}

class DefaultLoggerTest : public ::testing::Test {
 protected:
  DefaultLoggerTest() : file_(std::tmpfile()) {}
  ~DefaultLoggerTest() override { std::fclose(file_); }
  std::string Text() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }
  std::FILE* file_;
};

TEST_F(DefaultLoggerTest, PrefixesWithoutLineBreakAtInfo) {
  auto logger = NewDefaultLogger(::fileno(file_));
  const commons::Context ctx = commons::Context::Background();
  logger->Tracefc(ctx, "t");
  logger->Debugfc(ctx, "d");
  logger->Infofc(ctx, "Waiting for file %s", "/x");
  logger->Warningfc(ctx, "w");
  logger->Errorfc(ctx, "e %d\n", 1);
  EXPECT_NO_THROW(logger->Panicfc(ctx, "p"));  // only prints
  EXPECT_EQ(Text(), "Info: Waiting for file /xWarn: wError: e 1\nPanic: p");
}

TEST_F(DefaultLoggerTest, PrintfIsRawOnTheDefaultLoggerAndInfoOnTheFileLogger) {
  ProductHome home;
  SetServiceLogger(NewDefaultLogger(::fileno(file_)));
  Printf("raw %d", 5);
  EXPECT_EQ(Text(), "raw 5");

  auto console = std::make_shared<CaptureOutput>();
  SetServiceLogger(NewFileLogger(InfoLevel, home.LogPath("p.log"), {console, {}}));
  Printf("raw %d", 6);
  EXPECT_NE(console->Text().find("[INFO ] "), std::string::npos);
  EXPECT_NE(console->Text().find("- raw 6\n"), std::string::npos);
}

TEST_F(DefaultLoggerTest, ListFormsPrintAsAPrintLineDoes) {
  ProductHome home;
  SetServiceLogger(NewDefaultLogger(::fileno(file_)));
  Info("id:", "x", 1, 2);
  Debug("hidden");
  Warn("w");
  Println("a", "b", 3);
  EXPECT_EQ(Text(), "Info: id: x 1 2\nWarn: w\na b 3\n");
}

TEST(DefaultLoggerDeathTest, FatalPrintsThenExits) {
  EXPECT_EXIT(NewDefaultLogger(2)->Fatalfc(commons::Context::Background(), "boom %d", 7),
              ::testing::ExitedWithCode(1), "Fatal: boom 7");
  EXPECT_EXIT(Fatalf("gone"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Fatal("gone", 1), ::testing::ExitedWithCode(1), "");
}

TEST(LogAdapterTest, DropsTheContextAndPassesEachArgument) {
  ProductHome home;
  auto console = std::make_shared<CaptureOutput>();
  auto adapter =
      NewAccessClientLogger(NewFileLogger(InfoLevel, home.LogPath("a.log"), {console, {}}));
  const commons::Context ctx =
      commons::WithValue(commons::Context::Background(), "traceid", std::string("abc"));
  adapter->Errorf(ctx, "failed %s after %d attempts", "join", 5);
  adapter->Debugf(ctx, "hidden");
  adapter->Warnf(ctx, "plain");
  const std::vector<std::string> lines = Lines(console->Text());
  ASSERT_EQ(lines.size(), 2u) << console->Text();
  EXPECT_NE(lines[0].find("[ERROR] [                ] "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("- failed join after 5 attempts"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[WARN ]"), std::string::npos);
  EXPECT_THROW(adapter->PanicAndThrowf(ctx, "x"), commons::PanicError);
}

TEST(LogAdapterTest, ServesAsTheAccessClientsLogger) {
  ProductHome home;
  auto console = std::make_shared<CaptureOutput>();
  access_client::logging::SetLogger(
      NewAccessClientLogger(NewFileLogger(InfoLevel, home.LogPath("c.log"), {console, {}})));
  access_client::logging::GetLogger()->Warnf(commons::Context::Background(), "bad custom data '%v'",
                                             "x");
  access_client::logging::ResetLoggerForTest();
  EXPECT_NE(console->Text().find("[WARN ]"), std::string::npos) << console->Text();
  EXPECT_NE(console->Text().find("- bad custom data 'x'\n"), std::string::npos);
}

TEST(LogAdapterTest, WithoutLoggerFollowsTheServiceLogger) {
  ProductHome home;
  auto console = std::make_shared<CaptureOutput>();
  auto adapter = NewAccessClientLogger(nullptr);
  SetServiceLogger(NewFileLogger(InfoLevel, home.LogPath("b.log"), {console, {}}));
  adapter->Infof(commons::Context::Background(), "joined %s", "cluster");
  EXPECT_NE(console->Text().find("- joined cluster\n"), std::string::npos);
}

}  // namespace
}  // namespace ferrant::log
