#include "commons/log/logger_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context.h"
#include "commons/io/fd_io.h"
#include "commons/log/logger_factory_fakes.h"
#include "commons/log/logger_factory_impl.h"
#include "commons/utils/osutil/fd.h"

namespace commons::log {
namespace {

using namespace std::chrono_literals;
using testing::fakeLoggerConfig;
using testing::fakeRotationTimer;
using testing::ListFiles;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempProductHome;
using Names = std::vector<std::string>;

::testing::AssertionResult Contains(const std::string& text, std::string_view part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << part << "\" in \"" << text << '"';
}

// Sends a file descriptor (standard output or error) into a temporary file until destroyed.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    fflush(nullptr);
    char path[] = "/tmp/captured-XXXXXX";
    file_.reset(mkstemp(path));
    unlink(path);
    saved_.reset(dup(fd_));
    dup2(file_.get(), fd_);
  }
  ~CapturedFd() { Restore(); }

  std::string Text() {
    Restore();
    lseek(file_.get(), 0, SEEK_SET);
    return io::ReadAll(file_.get(), "captured output").value_or("");
  }

 private:
  void Restore() {
    if (!saved_) return;
    fflush(nullptr);
    dup2(saved_.get(), fd_);
    saved_.reset();
  }

  const int fd_;
  osutil::UniqueFd file_;
  osutil::UniqueFd saved_;
};

class LoggerFactoryTest : public ::testing::Test {
 protected:
  LoggerFactoryTest()
      : home_("svc"),
        config_(std::make_shared<fakeLoggerConfig>("svc", home_.LogDir(), home_.ArchivedLogDir())),
        timer_(std::make_shared<fakeRotationTimer>()) {}

  ~LoggerFactoryTest() override {
    // Periodic rotation tasks follow the latest factory: one without intervals ends them.
    for (auto* f :
         {&config_->application, &config_->request, &config_->metrics, &config_->traffic}) {
      f->rotationIntervalSecs = 0;
    }
    InitLoggerFactory(config_, nullptr);
    for (const char* name : {"service", "request", "metrics", "traffic"}) {
      EXPECT_TRUE(waitPeriodicRotationStopped(LogPath(name), 10s)) << name;
    }
  }

  LoggerFactoryPtr NewFactory() {
    return InitLoggerFactory(
        config_, [](const Context& ctx) { return ctx.StringValue("traceid"); }, timer_->timer());
  }
  std::string LogPath(std::string_view kind) const {
    return home_.LogDir() + "/svc-" + std::string(kind) + ".log";
  }
  std::string Log(std::string_view kind) const { return ReadFile(LogPath(kind)); }
  std::vector<std::string> Archived() const { return ListFiles(home_.ArchivedLogDir()); }

  TempProductHome home_;
  std::shared_ptr<fakeLoggerConfig> config_;
  std::shared_ptr<fakeRotationTimer> timer_;
  Context ctx_ = Context::Background();
};

constexpr const char* kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

TEST_F(LoggerFactoryTest, WritesTheFourFilesAndTheColouredServiceCopy) {
  LoggerFactoryPtr factory = NewFactory();
  EXPECT_TRUE(ListFiles(home_.LogDir()).empty()) << "building opens no file";

  CapturedFd out(STDOUT_FILENO);
  factory->GetLogger("blob")->Infofc(ctx_, "copied %d parts", 3);
  factory->GetLogger("blob")->Warningfc(WithValue(ctx_, "traceid", std::string("abcd")), "slow");
  factory->GetRootLogger()->Infofc(ctx_, "root line");
  factory->GetPlainLogger()->Infofc(ctx_, "plain line");
  factory->GetRequestLogger()->Infofc(ctx_, "GET /x 200");
  factory->GetMetricsLogger()->Infofc(ctx_, "metric 1");
  factory->GetTrafficLogger()->Infofc(ctx_, "traffic 1");
  const std::string console = out.Text();

  EXPECT_EQ(ListFiles(home_.LogDir()),
            (Names{"svc-metrics.log", "svc-request.log", "svc-service.log", "svc-traffic.log"}));
  const std::vector<std::string> service = SplitLines(Log("service"));
  ASSERT_EQ(service.size(), 4u) << Log("service");
  const std::string caller = R"(\[logger_factory_test\.cc:\d+ *\])";
  EXPECT_TRUE(std::regex_match(
      service[0], std::regex(std::string(kTime) + R"( \[svc  \] \[INFO \] \[ {16}\] )" + caller +
                             R"( \[main {16}\] - Copied 3 parts \[blob\])")))
      << service[0];
  EXPECT_TRUE(std::regex_match(
      service[1], std::regex(std::string(kTime) + R"( \[svc  \] \[WARN \] \[abcd {12}\] )" +
                             caller + R"( \[main {16}\] - Slow \[blob\])")))
      << service[1];
  EXPECT_TRUE(std::regex_match(
      service[2], std::regex(std::string(kTime) + R"( \[svc  \] \[INFO \] \[ {16}\] )" + caller +
                             R"( \[main {16}\] - Root line)")))
      << service[2];
  EXPECT_EQ(service[3], "plain line");
  const size_t callerColumn = service[0].find("[logger_factory_test");
  EXPECT_EQ(service[0].find(']', callerColumn) - callerColumn, 31u) << "30 characters wide";
  EXPECT_EQ(Log("request"), "GET /x 200\n");
  EXPECT_EQ(Log("metrics"), "metric 1\n");
  EXPECT_EQ(Log("traffic"), "traffic 1\n");

  // Only the named loggers' lines reach the console, coloured; no Console flag is set.
  const std::vector<std::string> lines = SplitLines(console);
  ASSERT_EQ(lines.size(), 2u) << console;
  EXPECT_TRUE(Contains(lines[0], "Z \x1b[34;1m[svc  ]\x1b[0m \x1b[34m[INFO ]\x1b[0m [ "));
  EXPECT_TRUE(Contains(lines[0], "- Copied 3 parts [blob]"));
  EXPECT_TRUE(Contains(lines[1], "\x1b[31m[WARN ]\x1b[0m [abcd            ]"));
}

TEST_F(LoggerFactoryTest, ConsoleFlagsCopyMessageOnlyLinesUncoloured) {
  config_->traffic.console = true;
  config_->application.console = true;
  LoggerFactoryPtr factory = NewFactory();
  CapturedFd out(STDOUT_FILENO);
  factory->GetTrafficLogger()->Infofc(ctx_, "traffic %s", "up");
  factory->GetPlainLogger()->Infofc(ctx_, "plain");
  factory->GetRequestLogger()->Infofc(ctx_, "request");  // its Console is false
  factory->GetRootLogger()->Infofc(ctx_, "root");        // never copied
  EXPECT_EQ(out.Text(), "traffic up\nplain\n");
  EXPECT_EQ(Log("traffic"), "traffic up\n");
}

TEST_F(LoggerFactoryTest, LevelsAreLookedUpAtEveryCall) {
  LoggerFactoryPtr factory = NewFactory();
  LoggerPtr named = factory->GetLogger("blob");
  LoggerPtr unnamed = factory->GetLogger("");
  LoggerPtr root = factory->GetRootLogger();
  LoggerPtr traffic = factory->GetTrafficLogger();
  CapturedFd out(STDOUT_FILENO);

  config_->SetApplicationLevel("error");
  named->Infofc(ctx_, "dropped 1");
  root->Warningfc(ctx_, "dropped 2");
  unnamed->Infofc(ctx_, "dropped 3");
  config_->SetPackageLevel("blob", "debug");
  named->Debugfc(ctx_, "kept 1");
  unnamed->Debugfc(ctx_, "dropped 4");  // an empty name takes the application level
  config_->SetApplicationLevel("trace");
  root->Tracefc(ctx_, "kept 2");

  // The traffic logger stays at info whatever the configuration says.
  config_->SetPackageLevel("", "trace");
  traffic->Debugfc(ctx_, "traffic debug");
  traffic->Tracefc(ctx_, "traffic trace");
  traffic->Infofc(ctx_, "traffic info");
  config_->SetApplicationLevel("error");
  traffic->Infofc(ctx_, "traffic info 2");
  (void)out.Text();

  const std::string service = Log("service");
  EXPECT_FALSE(Contains(service, "Dropped"));
  EXPECT_TRUE(Contains(service, "- Kept 1 [blob]"));
  EXPECT_TRUE(Contains(service, "- Kept 2\n"));
  EXPECT_EQ(Log("traffic"), "traffic info\ntraffic info 2\n");
}

TEST_F(LoggerFactoryTest, PositiveIntervalRotatesForEver) {
  config_->request.rotationIntervalSecs = 30;
  LoggerFactoryPtr factory = NewFactory();
  ASSERT_TRUE(timer_->AwaitWaits(1));
  EXPECT_EQ(timer_->waits(), std::vector<Duration>{30s});

  // Nothing writes the request log: the first rotation creates it empty, each later one moves an
  // empty file into the archive.
  timer_->Tick();
  ASSERT_TRUE(timer_->AwaitWaits(2));
  EXPECT_EQ(Log("request"), "");
  EXPECT_TRUE(Archived().empty());
  for (int i = 0; i < 3; ++i) {
    timer_->Tick();
    ASSERT_TRUE(timer_->AwaitWaits(3 + i));
  }
  const std::vector<std::string> archived = Archived();
  ASSERT_EQ(archived.size(), 3u);
  for (const std::string& name : archived) {
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(svc-request-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
        << name;
    EXPECT_EQ(ReadFile(home_.ArchivedLogDir() + "/" + name), "");
  }
}

TEST_F(LoggerFactoryTest, NegativeIntervalRotatesTenTimesThenStops) {
  config_->metrics.rotationIntervalSecs = -30;
  LoggerFactoryPtr factory = NewFactory();
  LoggerPtr metrics = factory->GetMetricsLogger();
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(timer_->AwaitWaits(static_cast<size_t>(i)));
    metrics->Infofc(ctx_, "metric %d", i);
    timer_->Tick();
  }
  ASSERT_TRUE(waitPeriodicRotationStopped(LogPath("metrics"), 10s));
  EXPECT_EQ(timer_->waits(), std::vector<Duration>(10, 30s));
  EXPECT_EQ(Archived().size(), 10u);
  EXPECT_EQ(Log("metrics"), "");
}

TEST_F(LoggerFactoryTest, ZeroIntervalStartsNoTask) {
  LoggerFactoryPtr factory = NewFactory();
  for (const char* name : {"service", "request", "metrics", "traffic"}) {
    EXPECT_TRUE(waitPeriodicRotationStopped(LogPath(name), 0ms)) << name;
  }
  EXPECT_TRUE(timer_->waits().empty());
}

TEST_F(LoggerFactoryTest, FailedPeriodicRotationIsReportedOnStderrAndRetried) {
  // The archive folder cannot be made: a plain file stands where its parent should be.
  const std::string blocker = home_.dir() + "/blocker";
  std::ofstream(blocker) << "x";
  auto config = std::make_shared<fakeLoggerConfig>("svc", home_.LogDir(), blocker + "/archived");
  config->traffic.rotationIntervalSecs = 5;
  LoggerFactoryPtr factory = InitLoggerFactory(config, nullptr, timer_->timer());
  factory->GetTrafficLogger()->Infofc(ctx_, "kept in place");

  CapturedFd err(STDERR_FILENO);
  ASSERT_TRUE(timer_->AwaitWaits(1));
  timer_->Tick();
  ASSERT_TRUE(timer_->AwaitWaits(2));  // carried on with the next wait
  const std::string text = err.Text();
  EXPECT_TRUE(text.starts_with("Failed to rotate log " + LogPath("traffic") +
                               ": can't make directories for backup logfile: "))
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(SplitLines(text).size(), 1u);
  EXPECT_EQ(Log("traffic"), "kept in place\n");

  config->traffic.rotationIntervalSecs = 0;
  InitLoggerFactory(config, nullptr);
}

TEST_F(LoggerFactoryTest, UnwritableFileLosesTheLineAndItsConsoleCopyButNotTheServiceCopy) {
  const std::string blocker = home_.dir() + "/blocker";
  std::ofstream(blocker) << "x";
  auto config = std::make_shared<fakeLoggerConfig>("svc", blocker + "/log", blocker + "/archived");
  config->traffic.console = true;
  LoggerFactoryPtr factory = InitLoggerFactory(config, nullptr);
  CapturedFd out(STDOUT_FILENO);
  factory->GetTrafficLogger()->Infofc(ctx_, "lost with its copy");
  factory->GetLogger("blob")->Infofc(ctx_, "console only");
  const std::string console = out.Text();
  EXPECT_FALSE(Contains(console, "lost"));
  EXPECT_TRUE(Contains(console, "- Console only [blob]\n"));
}

TEST_F(LoggerFactoryTest, FileNamesAreJoinedUnderTheLogFolderAndCleaned) {
  config_->request.fileName = "/req.log";
  config_->metrics.fileName = "../up.log";
  config_->traffic.fileName = "./sub//traffic.log";
  LoggerFactoryPtr factory = NewFactory();
  factory->GetRequestLogger()->Infofc(ctx_, "r");
  factory->GetMetricsLogger()->Infofc(ctx_, "m");
  factory->GetTrafficLogger()->Infofc(ctx_, "t");
  const std::string parent = std::filesystem::path(home_.LogDir()).parent_path().string();
  EXPECT_EQ(ReadFile(home_.LogDir() + "/req.log"), "r\n");
  EXPECT_EQ(ReadFile(parent + "/up.log"), "m\n");
  EXPECT_EQ(ReadFile(home_.LogDir() + "/sub/traffic.log"), "t\n");
}

TEST_F(LoggerFactoryTest, ServiceNameIsCutOrFilledToFiveBytes) {
  for (const auto& [name, column] :
       {std::pair{"tracker", "[track]"}, std::pair{"abc", "[abc  ]"}, std::pair{"", "[     ]"}}) {
    auto config = std::make_shared<fakeLoggerConfig>(name, home_.LogDir(), home_.ArchivedLogDir());
    config->application.fileName = "names.log";
    LoggerFactoryPtr factory = InitLoggerFactory(config, nullptr);
    factory->GetRootLogger()->Infofc(ctx_, "x");
    EXPECT_TRUE(Contains(SplitLines(ReadFile(home_.LogDir() + "/names.log")).back(),
                         std::string("Z ") + column + " [INFO ]"));
  }
}

// Two factories over the same files, as the peer builds them (start-up, then configured): one
// writer per file, so interleaved writes and rotations keep every line exactly once, in order.
TEST_F(LoggerFactoryTest, TwoFactoriesOverOneFileShareItsWriterAndRotation) {
  config_->application.rotationIntervalSecs = 30;
  LoggerFactoryPtr first = NewFactory();
  ASSERT_TRUE(timer_->AwaitWaits(1));

  auto later = std::make_shared<fakeLoggerConfig>("svc", home_.LogDir(), home_.ArchivedLogDir());
  later->application.rotationIntervalSecs = 60;
  auto laterTimer = std::make_shared<fakeRotationTimer>();
  LoggerFactoryPtr second = InitLoggerFactory(later, nullptr, laterTimer->timer());
  ASSERT_TRUE(laterTimer->AwaitWaits(1));
  // One task per file, following the latest factory: the first timer's wait was ended unused.
  EXPECT_EQ(timer_->waits(), std::vector<Duration>{30s});
  EXPECT_EQ(laterTimer->waits(), std::vector<Duration>{60s});

  auto* a = static_cast<loggerFactory*>(first.get());
  auto* b = static_cast<loggerFactory*>(second.get());
  ASSERT_EQ(a->applicationWriter(), b->applicationWriter());

  LoggerPtr loggers[] = {first->GetPlainLogger(), second->GetPlainLogger()};
  constexpr int kLines = 60;
  size_t ticks = 0;
  size_t rotations = 0;
  for (int i = 0; i < kLines; ++i) {
    loggers[i % 2]->Infofc(ctx_, "%d", i);
    if (i % 7 == 3) {
      ASSERT_TRUE(a->applicationWriter()->Rotate());
      ++rotations;
    } else if (i % 7 == 5) {
      laterTimer->Tick();
      ASSERT_TRUE(laterTimer->AwaitWaits(++ticks + 1));
    }
  }

  std::vector<std::string> all;
  for (const std::string& name : Archived()) {
    for (const std::string& line : SplitLines(ReadFile(home_.ArchivedLogDir() + "/" + name))) {
      all.push_back(line);
    }
  }
  for (const std::string& line : SplitLines(Log("service"))) all.push_back(line);
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(all, want);
  EXPECT_EQ(Archived().size(), rotations + ticks);
}

}  // namespace
}  // namespace commons::log
