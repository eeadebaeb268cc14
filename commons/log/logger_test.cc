#include "commons/log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "commons/io/fd_io.h"
#include "commons/log/event.h"
#include "commons/log/level.h"
#include "commons/utils/osutil/fd.h"

namespace commons::log {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr Level kAllLevels[] = {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn,
                                Level::kError, Level::kFatal, Level::kPanic};

TEST(LevelTest, ParseLevelReadsTheSevenNamesInAnyCaseAndElseInfo) {
  const std::pair<std::string_view, Level> cases[] = {
      {"", Level::kInfo},         {"INFO", Level::kInfo},    {"Info", Level::kInfo},
      {"info", Level::kInfo},     {"Warn", Level::kWarn},    {"warning", Level::kInfo},
      {"disabled", Level::kInfo}, {"verbose", Level::kInfo}, {"off", Level::kInfo},
      {" debug", Level::kInfo},   {"TRACE", Level::kTrace},  {"Debug", Level::kDebug},
      {"error", Level::kError},   {"fatal", Level::kFatal},  {"PANIC", Level::kPanic},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(parseLevel(name), want) << '"' << name << '"';
  }
  for (Level level : kAllLevels) EXPECT_EQ(parseLevel(LevelName(level)), level);
  EXPECT_EQ(LevelName(Level::kWarn), "warn");
  EXPECT_EQ(LevelName(static_cast<Level>(42)), "");
}

// Keeps every event.
class CapturingSink : public EventSink {
 public:
  void Write(const Event& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Counts how often it is formatted.
struct CountingArg {
  int* formatted;
  std::string ToString() const {
    ++*formatted;
    return "counted";
  }
};

std::string TraceIdOf(const Context& ctx) { return ctx.StringValue(kTraceIdKey); }

class StandardLoggerTest : public ::testing::Test {
 protected:
  LoggerPtr MakeLogger(EventLogger eventLogger) {
    return NewStandardLogger(
        [this] {
          ++provider_calls_;
          return level_;
        },
        std::move(eventLogger), TraceIdOf);
  }

  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  LoggerPtr logger_ = MakeLogger(EventLogger(sink_).WithText("logger", "copier"));
  LoggerLevel level_ = "info";
  int provider_calls_ = 0;
  Context ctx_ = Context::Background();
};

TEST_F(StandardLoggerTest, EachQueryAnswersForItsLevel) {
  const std::pair<bool (Logger::*)() const, Level> queries[] = {
      {&Logger::IsTraceEnabled, Level::kTrace}, {&Logger::IsDebugEnabled, Level::kDebug},
      {&Logger::IsInfoEnabled, Level::kInfo},   {&Logger::IsWarningEnabled, Level::kWarn},
      {&Logger::IsErrorEnabled, Level::kError}, {&Logger::IsFatalEnabled, Level::kFatal},
      {&Logger::IsPanicEnabled, Level::kPanic},
  };
  for (Level configured : kAllLevels) {
    level_ = LoggerLevel(LevelName(configured));
    for (const auto& [query, asked] : queries) {
      EXPECT_EQ(((*logger_).*query)(), static_cast<int>(asked) >= static_cast<int>(configured))
          << "configured " << level_ << ", asked " << LevelName(asked);
    }
  }
}

TEST_F(StandardLoggerTest, FollowsTheLevelProviderAtEveryCall) {
  level_ = "error";
  logger_->Debugfc(ctx_, "hidden");
  EXPECT_EQ(provider_calls_, 1);
  EXPECT_TRUE(sink_->events().empty());

  level_ = "debug";
  logger_->Debugfc(ctx_, "shown %d", 2);
  EXPECT_EQ(provider_calls_, 2);  // checked once, not again when written
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_EQ(sink_->events()[0].level, Level::kDebug);
  EXPECT_EQ(sink_->events()[0].message, "shown 2");
}

TEST_F(StandardLoggerTest, FatalBelowTheLevelWritesNothingAndReturns) {
  level_ = "panic";
  logger_->Fatalfc(ctx_, "not fatal now");
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(StandardLoggerTest, ChecksTheLevelBeforeFormatting) {
  int formatted = 0;
  logger_->Debugfc(ctx_, "%v", CountingArg{&formatted});
  EXPECT_EQ(formatted, 0);
  logger_->Infofc(ctx_, "%v", CountingArg{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(sink_->events().size(), 1u);
  EXPECT_EQ(sink_->events()[0].message, "counted");
}

TEST_F(StandardLoggerTest, RecordsTheCallerAndTimeWhenTheHooksAreOn) {
  LoggerPtr logger = MakeLogger(EventLogger(sink_).WithTimestamp().WithCaller());
  const auto before = std::chrono::system_clock::now();
  const int line = __LINE__ + 1;
  logger->Warningfc(ctx_, "with caller");
  const auto after = std::chrono::system_clock::now();

  logger_->Warningfc(ctx_, "without");
  const std::vector<Event> events = sink_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].caller, std::string(__FILE__) + ":" + std::to_string(line));
  ASSERT_TRUE(events[0].time.has_value());
  EXPECT_LE(before, *events[0].time);
  EXPECT_LE(*events[0].time, after);
  EXPECT_EQ(events[1].caller, "");
  EXPECT_FALSE(events[1].time.has_value());
}

TEST_F(StandardLoggerTest, AddsTraceIdAndDiagnosticMapAsTextFields) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  const Context traced = WithValue(ctx_, std::string(kTraceIdKey), std::string("4bf92f35"));
  const struct {
    const char* name;
    Context ctx;
    Entries want;
  } cases[] = {
      {"nothing", ctx_, {}},
      {"empty trace id", WithValue(ctx_, std::string(kTraceIdKey), std::string()), {}},
      {"trace id", traced, {{"traceId", "4bf92f35"}}},
      {"map",
       WithMdc(traced, {{"repo", "libs"}, {"blob", "b1"}}),
       {{"traceId", "4bf92f35"}, {"blob", "b1"}, {"repo", "libs"}}},
      {"other type under the key", WithValue(ctx_, std::string(mdcKey), 42), {}},
  };
  for (const auto& c : cases) {
    logger_->Infofc(c.ctx, "m");
    const Event event = sink_->events().back();
    Entries got;
    for (const Field& field : event.fields)
      got.emplace_back(field.name, std::get<std::string>(field.value));
    EXPECT_EQ(got, c.want) << c.name;
    ASSERT_NE(event.FindText("logger"), nullptr) << c.name;
    EXPECT_EQ(*event.FindText("logger"), "copier");
  }
  EXPECT_EQ(getMdc(WithValue(ctx_, std::string(mdcKey), 42)), nullptr);
  EXPECT_EQ(getMdc(ctx_), nullptr);
}

TEST_F(StandardLoggerTest, PanicWritesMessageAndStackThenRaisesTheSameText) {
  level_ = "panic";
  std::string raised;
  try {
    logger_->Panicfc(ctx_, "boom %d", 7);
    ADD_FAILURE() << "Panicfc returned";
  } catch (const PanicError& e) {
    raised = e.text();
  }
  const std::vector<Event> events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::kPanic);
  EXPECT_THAT(events[0].message, StartsWith("boom 7\n"));
  EXPECT_GT(events[0].message.size(), std::string("boom 7\n").size());  // the stack
  EXPECT_EQ(raised, events[0].message);
}

TEST(EventTest, DefaultFactoryEndsFatalAndPanicEventsAndKnowsOnlyTheSevenLevels) {
  const EventLogger logger = EventLogger().WithText("logger", "a");
  for (Level level : kAllLevels) {
    std::optional<Event> event = defaultEventFactory(logger, level);
    ASSERT_TRUE(event.has_value()) << LevelName(level);
    EXPECT_EQ(event->level, level);
    EXPECT_EQ(event->end, level == Level::kFatal   ? EventEnd::kExit
                          : level == Level::kPanic ? EventEnd::kPanic
                                                   : EventEnd::kReturn);
    ASSERT_NE(event->FindText("logger"), nullptr);
  }
  EXPECT_FALSE(defaultEventFactory(logger, static_cast<Level>(42)).has_value());

  // Copies with fields leave the original alone; an event's own field overrides the logger's.
  const EventLogger more = logger.WithInt("n", 3);
  EXPECT_EQ(logger.fields().size(), 1u);
  Event event = more.NewEvent(Level::kInfo);
  event.AddText("logger", "b");
  EXPECT_EQ(*event.FindText("logger"), "b");
  EXPECT_EQ(std::get<int64_t>(*event.Find("n")), 3);
}

// Reads what a logger wrote to a pipe.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
  int fd() const { return write_.get(); }
  std::string ReadAll() {
    write_.reset();
    return io::ReadAll(read_.get(), "pipe").value_or("");
  }

 private:
  osutil::UniqueFd read_;
  osutil::UniqueFd write_;
};

TEST(DefaultLoggerTest, WritesPrefixedLinesWithOneLineBreak) {
  Pipe pipe;
  LoggerPtr logger = NewDefaultLogger(pipe.fd());
  const Context traced =
      WithValue(Context::Background(), std::string(kTraceIdKey), std::string("abc"));
  logger->Infofc(traced, "hello %s", "world");
  logger->Warningfc(traced, "ends with a break\n");
  logger->Tracefc(traced, "t");
  logger->Debugfc(traced, "d");
  logger->Errorfc(traced, "e %v", 1.5);
  EXPECT_EQ(pipe.ReadAll(),
            "[INFO ] hello world\n"
            "[WARN ] ends with a break\n"
            "[TRACE] t\n"
            "[DEBUG] d\n"
            "[ERROR] e 1.5\n");
  EXPECT_TRUE(logger->IsTraceEnabled() && logger->IsDebugEnabled() && logger->IsInfoEnabled() &&
              logger->IsWarningEnabled() && logger->IsErrorEnabled() && logger->IsFatalEnabled() &&
              logger->IsPanicEnabled());
  EXPECT_EQ(DefaultLogger(), DefaultLogger());
}

TEST(DefaultLoggerTest, PanicWritesThenRaisesTheLineWithItsPrefix) {
  Pipe pipe;
  LoggerPtr logger = NewDefaultLogger(pipe.fd());
  std::string raised;
  try {
    logger->Panicfc(Context::Background(), "boom %q", "x");
    ADD_FAILURE() << "Panicfc returned";
  } catch (const PanicError& e) {
    raised = e.text();
  }
  EXPECT_EQ(raised, "[PANIC] boom \"x\"");
  EXPECT_EQ(pipe.ReadAll(), "[PANIC] boom \"x\"\n");
}

TEST(NilLoggerTest, DoesNothing) {
  LoggerPtr logger = NilLogger();
  EXPECT_EQ(logger, NilLogger());
  EXPECT_FALSE(logger->IsTraceEnabled() || logger->IsDebugEnabled() || logger->IsInfoEnabled() ||
               logger->IsWarningEnabled() || logger->IsErrorEnabled() || logger->IsFatalEnabled() ||
               logger->IsPanicEnabled());
  int formatted = 0;
  const Context ctx = Context::Background();
  logger->Infofc(ctx, "%v", CountingArg{&formatted});
  logger->Fatalfc(ctx, "still here");
  EXPECT_NO_THROW(logger->Panicfc(ctx, "%v", CountingArg{&formatted}));
  EXPECT_EQ(formatted, 0);
  TraceLoggerPtr tracer = logger;
  tracer->Tracefc(ctx, "nothing");
}

// Writes each message and the flush to standard error, where the death test reads them.
class StderrSink : public EventSink {
 public:
  void Write(const Event& event) override {
    const std::string line = event.message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  void Flush() override { (void)!::write(STDERR_FILENO, "flushed\n", 8); }
};

// Ends the process through `logger` while another thread is busy logging.
void FatalWhileAnotherThreadLogs(const LoggerPtr& logger) {
  const Context ctx = Context::Background();
  LoggerPtr other = NewDefaultLogger(::open("/dev/null", O_WRONLY));
  std::atomic<bool> started{false};
  std::thread busy([&] {
    for (;;) {
      other->Infofc(ctx, "busy %d", 1);
      started = true;
    }
  });
  busy.detach();
  while (!started) std::this_thread::yield();
  logger->Fatalfc(ctx, "going down %d", 7);
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithStatusOneWhileOthersLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FatalWhileAnotherThreadLogs(NewDefaultLogger(STDERR_FILENO)),
              ::testing::ExitedWithCode(1), "\\[FATAL\\] going down 7\n");
  EXPECT_EXIT(FatalWhileAnotherThreadLogs(
                  NewStandardLogger([] { return LoggerLevel("fatal"); },
                                    EventLogger(std::make_shared<StderrSink>()), TraceIdOf)),
              ::testing::ExitedWithCode(1), "going down 7\nflushed\n");
}

class FakeConfig : public loggerConfig {
 public:
  LoggerLevel ApplicationLevel() const override { return "warn"; }
  LoggerLevel PackageLevel(std::string_view name) const override {
    ++package_calls;
    return name == "db" ? "debug" : "";
  }
  mutable int package_calls = 0;
};

TEST(GetPackageLevelTest, FallsBackToTheApplicationLevel) {
  FakeConfig config;
  EXPECT_EQ(getPackageLevel(config, ""), "warn");
  EXPECT_EQ(config.package_calls, 0);
  EXPECT_EQ(getPackageLevel(config, "db"), "debug");
  EXPECT_EQ(getPackageLevel(config, "net"), "warn");
  EXPECT_EQ(config.package_calls, 2);
}

}  // namespace
}  // namespace commons::log
