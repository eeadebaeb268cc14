#include "p2p/client/peer/download/summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "commons/base/format.h"
#include "p2p/client/global/config/config_testutil.h"
#include "p2p/client/util/line_chart.h"

namespace p2p::client::peer::download {
namespace {

using common::model::stats::FileInfo;
using common::model::stats::PieceInfo;
using common::model::stats::Recorder;
using commons::log::Level;
using namespace std::chrono_literals;

const common::model::stats::TimePoint kT0 = common::model::stats::TimePoint(1000h);

// A download that started at kT0 and took `duration`.
Recorder DownloadOf(commons::Duration duration) {
  Recorder r;
  r.FileInfo = FileInfo{.Duration = duration, .Start = kT0, .Finish = kT0 + duration};
  return r;
}

PieceInfo PieceAt(std::chrono::milliseconds start, std::chrono::milliseconds finish,
                  commons::Duration took, std::string peer = "p") {
  return PieceInfo{
      .Duration = took, .Start = kT0 + start, .Finish = kT0 + finish, .PeerId = std::move(peer)};
}

TEST(SummaryBucketsTest, SpreadsEachPieceOverTheSlicesItCovers) {
  struct Case {
    const char* name;
    commons::Duration download;
    std::vector<PieceInfo> pieces;
    std::map<int, double> expected;  // other buckets hold 0.00001
    double length;
  };
  const Case cases[] = {
      // L = 100 ms; s = 2.5, e = 4.3, v = 2 MB/s over 3 buckets.
      {"spans 2 to 4",
       2s,
       {PieceAt(250ms, 430ms, 1s)},
       {{2, 2.0 / 3 * 0.5}, {3, 2.0 / 3}, {4, 2.0 / 3 * 0.3}},
       100},
      // Inside bucket 5: weighted by the share it covers (0.4).
      {"inside one bucket", 2s, {PieceAt(510ms, 550ms, 500ms)}, {{5, 4.0 * 0.4}}, 100},
      {"no piece", 2s, {}, {}, 100},
      // Ends exactly at the download's end: e = 20 belongs to the last bucket.
      {"ends at the end", 2s, {PieceAt(1950ms, 2000ms, 1s)}, {{19, 2.0 * 0.5}}, 100},
      {"ends past the end", 2s, {PieceAt(1950ms, 2500ms, 1s)}, {{19, 2.0 * 0.5}}, 100},
      {"no time taken", 2s, {PieceAt(100ms, 100ms, 0s)}, {}, 100},
      {"starts past the end", 2s, {PieceAt(2100ms, 2500ms, 1s)}, {{19, 2.0}}, 100},
      // Buckets of half a millisecond: s = 0, e = 2, g = 3, v = 4; bucket 2 gets a share of 0.
      {"download of 10 ms", 10ms, {PieceAt(0ms, 1ms, 500ms)}, {{0, 4.0 / 3}, {1, 4.0 / 3}}, 0.5},
      // Under 1 ms the buckets have no length: the piece counts in the last one.
      {"download under 1 ms", 900us, {PieceAt(0ms, 0ms, 500ms)}, {{19, 4.0}}, 0},
      {"download of no time", 0s, {PieceAt(0ms, 0ms, 1s)}, {{19, 2.0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r = DownloadOf(c.download);
    r.PieceInfos = c.pieces;
    auto [buckets, length] = BreakIntoBuckets(kSummaryBuckets, r);
    EXPECT_DOUBLE_EQ(length, c.length);
    ASSERT_EQ(buckets.size(), 20u);
    for (int j = 0; j < 20; ++j) {
      auto it = c.expected.find(j);
      EXPECT_NEAR(buckets[j], it == c.expected.end() ? 0.00001 : it->second, 1e-12) << j;
      EXPECT_TRUE(std::isfinite(buckets[j]));
    }
  }
}

TEST(SummaryPeersTest, CountsPiecesPerPeerAndJoinsThem) {
  std::vector<PieceInfo> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(PieceInfo{.PeerId = "a:8088"});
  for (int i = 0; i < 5; ++i) pieces.push_back(PieceInfo{.PeerId = "b:8088"});
  const std::string text = BuildSummary(ToDownloadInfo(pieces));
  EXPECT_TRUE(text == "a:8088: 3, b:8088: 5" || text == "b:8088: 5, a:8088: 3") << text;
  EXPECT_EQ(BuildSummary({}), "");
}

class PrintSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("summary-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string FileOfSize(int64_t size) {
    const std::string path = dir_ / "file.bin";
    std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(size), 'x');
    return path;
  }
  std::vector<std::string> Info() {
    return bearer_.logger->Find(Level::kInfo, "Download file repo/file.bin finished");
  }

  std::filesystem::path dir_;
  config::testutil::RecordingBearer bearer_;
  commons::Context ctx_ = commons::Context::Background();
};

TEST_F(PrintSummaryTest, LogsSizeTimesSpeedPeersAndChart) {
  Recorder r = DownloadOf(2s);
  r.ChecksumDuration = 500ms;
  r.PieceInfos = {PieceAt(0ms, 1000ms, 1s, "a"), PieceAt(1000ms, 2000ms, 1s, "a")};
  ASSERT_TRUE(PrintSummary(ctx_, *bearer_.logger, r, "repo/file.bin", FileOfSize(3 << 20)));
  auto lines = Info();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, lines[0].find('\n')),
            "Download file repo/file.bin finished successfully. Download summary: 3MB downloaded "
            "in 2s; checksum calculation in 500ms; total time 2.5s; download speed: "
            "1.500000MB/s; downloaded from: a: 2");
  EXPECT_EQ(lines[0].substr(lines[0].find('\n') + 1), GenerateGraph(ctx_, r));
  EXPECT_NE(lines[0].find("Y axis is MB/s. File duration 2s. Bucket size 100ms"),
            std::string::npos);
}

TEST_F(PrintSummaryTest, DegenerateTimingsStillLogAndSucceed) {
  const commons::Duration downloads[] = {0s, 10ms};
  for (commons::Duration d : downloads) {
    SCOPED_TRACE(commons::FormatDuration(d));
    bearer_.logger->Clear();
    Recorder r = DownloadOf(d);
    r.PieceInfos = {PieceAt(0ms, 0ms, 0s), PieceAt(0ms, 10ms, 10ms)};
    ASSERT_TRUE(PrintSummary(ctx_, *bearer_.logger, r, "repo/file.bin", FileOfSize(100)));
    auto lines = Info();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("0MB downloaded"), std::string::npos);
    EXPECT_NE(lines[0].find("download speed: 0.000000MB/s"), std::string::npos);
    EXPECT_EQ(lines[0].find("nan"), std::string::npos);
    EXPECT_EQ(lines[0].find("inf"), std::string::npos);
  }
}

TEST_F(PrintSummaryTest, UnreadableTargetIsAnErrorAndLogsNothing) {
  auto s = PrintSummary(ctx_, *bearer_.logger, DownloadOf(1s), "repo/file.bin",
                        (dir_ / "missing").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("printing summary failed: ", 0), 0u) << s.error().message();
  EXPECT_TRUE(bearer_.logger->Lines().empty());
}

TEST_F(PrintSummaryTest, DoesNotFollowAFinalSymbolicLink) {
  const std::string link = (dir_ / "link").string();
  std::filesystem::create_symlink(FileOfSize(5 << 20), link);
  ASSERT_TRUE(PrintSummary(ctx_, *bearer_.logger, DownloadOf(1s), "repo/file.bin", link));
  ASSERT_EQ(Info().size(), 1u);
  EXPECT_NE(Info()[0].find(" 0MB downloaded"), std::string::npos);
}

TEST(LineChartTest, DrawsTheSeriesWithAxisAndCaption) {
  const std::string chart =
      util::PlotLine({0, 1, 2, 3, 0}, {.height = 4, .width = 0, .offset = 8, .caption = "cap"});
  EXPECT_EQ(chart,
            "  3.00 |   *\n"
            "  2.00 |  * |\n"
            "  1.00 | *  |\n"
            "  0.00 |*   *\n"
            "       +-----\n"
            "        cap");
  // A flat series sits on the bottom row; resampling fills the width.
  const std::string flat =
      util::PlotLine({1, 1}, {.height = 2, .width = 4, .offset = 6, .caption = ""});
  EXPECT_EQ(flat, "1.00 |\n1.00 |****\n     +----");
}

}  // namespace
}  // namespace p2p::client::peer::download
