// Many threads logging through one factory while its file rotates, compresses and drops backups.
// Also built into the ThreadSanitizer executable, with fewer (longer) lines.
#include <zlib.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/context.h"
#include "commons/log/logger_factory.h"
#include "commons/log/logger_factory_fakes.h"
#include "commons/log/logger_factory_impl.h"

namespace commons::log {
namespace {

using testing::fakeLoggerConfig;
using testing::ListFiles;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempProductHome;

#ifdef COMMONS_TSAN_BUILD
constexpr int kLinesPerThread = 2500;
constexpr size_t kPadding = 800;  // still enough bytes for several rotations
#else
constexpr int kLinesPerThread = 20000;
constexpr size_t kPadding = 0;
#endif
constexpr int kThreads = 8;

std::string Gunzip(const std::string& path) {
  std::string text;
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return text;
  char buf[1 << 16];
  int n;
  while ((n = gzread(in, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "corrupt " << path;
  gzclose(in);
  return text;
}

TEST(LoggerFactoryStressTest, EveryLineSurvivesWholeAndInOrderAcrossRotations) {
  TempProductHome home("svc");
  auto config = std::make_shared<fakeLoggerConfig>("svc", home.LogDir(), home.ArchivedLogDir());
  config->application.maxSizeMb = 1;
  config->application.maxFiles = 3;
  config->application.compress = true;
  config->application.keepLastDecompressed = 1;
  LoggerFactoryPtr factory = InitLoggerFactory(config, nullptr);
  LoggerPtr root = factory->GetRootLogger();

  const std::string padding(kPadding, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Context ctx = Context::Background();
      for (int n = 0; n < kLinesPerThread; ++n) root->Infofc(ctx, "t%d n%d %s", t, n, padding);
    });
  }
  for (std::thread& t : threads) t.join();
  static_cast<loggerFactory*>(factory.get())->applicationWriter()->WaitSettledForTest();

  const std::vector<std::string> backups = ListFiles(home.ArchivedLogDir());
  ASSERT_EQ(backups.size(), 3u);
  const std::regex plain(R"(svc-service-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  const std::regex gz(R"(svc-service-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  EXPECT_TRUE(std::regex_match(backups[0], gz)) << backups[0];
  EXPECT_TRUE(std::regex_match(backups[1], gz)) << backups[1];
  EXPECT_TRUE(std::regex_match(backups[2], plain)) << backups[2];

  // Oldest first (names sort by time), then the active file.
  std::string text;
  for (const std::string& name : backups) {
    const std::string path = home.ArchivedLogDir() + "/" + name;
    text += name.ends_with(".gz") ? Gunzip(path) : ReadFile(path);
  }
  text += ReadFile(home.LogDir() + "/svc-service.log");

  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[svc  \] \[INFO \] \[ {16}\] )"
      R"(\[logger_factory_stress_test\.cc:\] \[main {16}\] - T(\d) n(\d+) p*)");  // caller cut at
                                                                                  // 30
  std::vector<int> last(kThreads, -1);
  std::vector<int> seen(kThreads, 0);
  std::smatch m;
  for (const std::string& l : SplitLines(text)) {
    ASSERT_TRUE(std::regex_match(l, m, line)) << "torn or foreign line: " << l.substr(0, 200);
    ASSERT_EQ(l.size() - static_cast<size_t>(m.position(2) + m.length(2)), kPadding + 1);
    const int t = std::stoi(m[1]);
    const int n = std::stoi(m[2]);
    // Removed backups drop the oldest lines: what is left of a thread is a gapless run.
    if (last[t] >= 0) {
      ASSERT_EQ(n, last[t] + 1) << "thread " << t;
    }
    last[t] = n;
    ++seen[t];
  }
  // What is left is the newest part of the log: a thread with any line left has its last one.
  int total = 0;
  for (int t = 0; t < kThreads; ++t) {
    if (seen[t] > 0) {
      EXPECT_EQ(last[t], kLinesPerThread - 1) << "thread " << t;
    }
    total += seen[t];
  }
  EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace commons::log
