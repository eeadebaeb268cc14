#include "access/client/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "access/client/logging/logger_testutil.h"

namespace access_client::logging {
namespace {

// Lines a DefaultLogger wrote into a temporary file.
class Written {
 public:
  Written() : file_(std::tmpfile()) {}
  ~Written() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(fd(), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  FILE* file_;
};

TEST(DefaultLoggerTest, PrefixesAndPanic) {
  Written out;
  LoggerPtr logger = NewDefaultLogger(out.fd());
  const commons::Context ctx = commons::Context::Background();
  logger->Debugf(ctx, "d %d", 1);
  logger->Infof(ctx, "i %s", "two");
  logger->Warnf(ctx, "[dpst_utils] failed: '%v'.", "%s");
  logger->Errorf(ctx, "ends in a line feed\n");
  try {
    logger->PanicAndThrowf(ctx, "nil %s", "loader");
    ADD_FAILURE() << "PanicAndThrowf returned";
  } catch (const commons::PanicError& e) {
    EXPECT_EQ(e.text(), "nil loader");
  }
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::regex want(stamp + "DEBUG  d 1\n" + stamp + "INFO  i two\n" + stamp +
                  R"(WARN  \[dpst_utils\] failed: '%s'\.)" + "\n" + stamp +
                  "ERROR ends in a line feed\n" + stamp + "nil loader\n");
  EXPECT_TRUE(std::regex_match(out.Text(), want)) << out.Text();
}

TEST(LoggerSlotTest, InstalledLoggerUntilReset) {
  EXPECT_EQ(GetLogger(), DefaultLogger());
  auto recording = std::make_shared<RecordingLogger>();
  SetLogger(recording);
  GetLogger()->Infof(commons::Context::Background(), "joined %s as %d", "cluster", 3);
  const std::vector<RecordingLogger::Entry> want = {{"INFO", "joined cluster as 3"}};
  EXPECT_EQ(recording->Entries(), want);
  ResetLoggerForTest();
  EXPECT_EQ(GetLogger(), DefaultLogger());
}

}  // namespace
}  // namespace access_client::logging
