#include "ferrant/utils/recover.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commons/log/logger.h"
#include "ferrant/log/log_testutil.h"
#include "ferrant/log/logger.h"

namespace ferrant::utils {
namespace {

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<log::testutil::CaptureOutput>();
    log::FileLoggerOptions options;
    options.console = capture_;
    previous_ = log::SetServiceLogger(
        log::NewFileLogger(log::InfoLevel, home_.LogPath("ferrant-service.log"), options));
  }
  void TearDown() override { log::SetServiceLogger(previous_); }

  log::testutil::ProductHome home_;
  std::shared_ptr<log::testutil::CaptureOutput> capture_;
  commons::log::LoggerPtr previous_;
};

TEST_F(RecoverTest, FaultEndsOnlyItsTaskAndIsLoggedWithStack) {
  // The thread ends normally: an escaped exception would terminate the test program.
  std::thread t(Guarded([] { throw std::runtime_error("boom"); }));
  t.join();
  std::string text = capture_->Text();
  EXPECT_NE(text.find("- boom: "), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] "), std::string::npos) << text;
  EXPECT_NE(text.find("- Recovered from: boom"), std::string::npos) << text;
  // The stack follows the fault on the first line.
  size_t first = text.find("- boom: ");
  EXPECT_GT(text.find('\n', first), first + std::string("- boom: ").size()) << text;
}

TEST_F(RecoverTest, PanicKeepsItsOwnStackAndNormalEndLogsNothing) {
  Guarded([] { throw commons::PanicError("service id lookup\nframe-1\nframe-2"); })();
  std::string text = capture_->Text();
  // One log line: the stack's line breaks are escaped.
  EXPECT_NE(text.find("- service id lookup: frame-1\\nframe-2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- Recovered from: service id lookup"), std::string::npos) << text;

  size_t before = capture_->Text().size();
  int ran = 0;
  Guarded([&] { ++ran; })();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(capture_->Text().size(), before);
}

}  // namespace
}  // namespace ferrant::utils
