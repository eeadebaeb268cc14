#include "p2p/common/model/usage.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::common::model::usage {
namespace {

using Req = tracker_pb::ReportUsageRequest;
constexpr int64_t kMiB = 1048576;

std::vector<TrafficReport> Split(int64_t fileSize, const std::vector<int64_t>& chunks) {
  TrafficReportSplitter splitter(fileSize);
  std::vector<TrafficReport> reports;
  for (int64_t chunk : chunks) {
    if (auto r = splitter.Add(chunk)) reports.push_back(*r);
  }
  return reports;
}

std::vector<int64_t> Chunks(int64_t total, int64_t chunk) {
  std::vector<int64_t> out;
  for (int64_t sent = 0; sent < total; sent += chunk) out.push_back(std::min(chunk, total - sent));
  return out;
}

TEST(TrafficReportSplitterTest, ReportsPerFiftyMiB) {
  const struct {
    const char* name;
    int64_t size;
    std::vector<int64_t> chunks;
    std::vector<TrafficReport> want;
  } cases[] = {
      {"30 MiB in 1 MiB chunks",
       30 * kMiB,
       Chunks(30 * kMiB, kMiB),
       {{0, 31457280, Req::FINISHED, Req::DOWNLOAD}}},
      {"120 MiB in 1 MiB chunks",
       120 * kMiB,
       Chunks(120 * kMiB, kMiB),
       {{0, 52428800, Req::START, Req::DOWNLOAD},
        {52428800, 52428800, Req::INPROGRESS, Req::DOWNLOAD},
        {104857600, 20971520, Req::FINISHED, Req::DOWNLOAD}}},
      {"exactly 50 MiB",
       50 * kMiB,
       Chunks(50 * kMiB, kMiB),
       {{0, 52428800, Req::FINISHED, Req::DOWNLOAD}}},
      {"one 120 MiB chunk",
       120 * kMiB,
       {120 * kMiB},
       {{0, 125829120, Req::FINISHED, Req::DOWNLOAD}}},
      {"60 MiB chunks of 120 MiB",
       120 * kMiB,
       {60 * kMiB, 60 * kMiB},
       {{0, 52428800, Req::START, Req::DOWNLOAD},
        {52428800, 73400320, Req::FINISHED, Req::DOWNLOAD}}},
      {"bytes past the size make no more reports",
       10,
       {10, 5, 100 * kMiB, 0},
       {{0, 10, Req::FINISHED, Req::DOWNLOAD}}},
      {"empty file, one empty chunk", 0, {0}, {{0, 0, Req::FINISHED, Req::DOWNLOAD}}},
      {"a negative chunk counts nothing", 100, {-50, 99}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<TrafficReport> got = Split(c.size, c.chunks);
    EXPECT_EQ(got, c.want) << c.name;
    int64_t total = 0;
    for (const TrafficReport& r : got) total += r.AdditionalSize;
    if (!got.empty() && got.back().Status == Req::FINISHED) {
      EXPECT_EQ(total, c.size) << c.name;
    }
  }
}

Req Report() {
  Req r;
  r.set_path("repo/dir/file");
  r.set_downloaded_size(0);
  r.set_additional_size(52428800);
  r.set_client_address("10.0.0.9:51000");
  r.set_peer_address("10.0.0.1:8088");
  r.set_download_id("abc123");
  r.set_status(Req::START);
  r.set_action(Req::DOWNLOAD);
  return r;
}

TEST(TrafficLineTest, Layout) {
  auto line = FormatTrafficLine(1700000000, Report());
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line,
            "1700000000|abc123|DOWNLOAD|10.0.0.1:8088|10.0.0.9:51000|repo:dir/file|0|52428800");

  Req noSlash = Report();
  noSlash.set_path("file.bin");
  noSlash.set_action(static_cast<Req::Action>(9));
  EXPECT_EQ(FormatTrafficLine(5, noSlash).value_or(""),
            "5|abc123|9|10.0.0.1:8088|10.0.0.9:51000|file.bin|0|52428800");
}

TEST(TrafficLineTest, PeerInputCannotForgeLinesFieldsOrTotals) {
  for (auto [downloaded, additional] : {std::pair<int64_t, int64_t>{0, -1}, {-1, 10}}) {
    Req r = Report();
    r.set_downloaded_size(downloaded);
    r.set_additional_size(additional);
    auto line = FormatTrafficLine(1, r);
    ASSERT_FALSE(line) << downloaded << " " << additional;
    EXPECT_TRUE(line.error().Is(commons::kinds::kInvalidArgument));
  }

  Req r = Report();
  r.set_client_address("10.0.0.9\n1|forged|DOWNLOAD|x|y|repo:z|0|999999999");
  r.set_path("repo/a|b\r\nc");
  r.set_download_id("id|1");
  r.set_peer_address("p\n");
  auto line = FormatTrafficLine(1, r);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos) << *line;
  EXPECT_EQ(std::count(line->begin(), line->end(), '|'), 7) << *line;
}

TEST(EnumTextTest, NamesAndNumbers) {
  EXPECT_EQ(StatusText(Req::INPROGRESS), "INPROGRESS");
  EXPECT_EQ(StatusText(7), "7");
  EXPECT_EQ(ActionText(Req::DISTRIBUTE), "DISTRIBUTE");
  EXPECT_EQ(ActionText(-3), "-3");
}

TEST(ProtoDurationTest, RoundTripAndValidity) {
  for (commons::Duration d :
       {commons::Duration(1500000000), commons::Duration(-1500000000), commons::Duration(0),
        commons::Duration(1), commons::Duration(std::numeric_limits<int64_t>::max()),
        commons::Duration(std::numeric_limits<int64_t>::min())}) {
    google::protobuf::Duration p = ToProtoDuration(d);
    auto back = FromProtoDuration(p);
    ASSERT_TRUE(back) << d.count() << ": " << back.error().message();
    EXPECT_EQ(*back, d);
  }
  const google::protobuf::Duration half = ToProtoDuration(commons::Duration(-1500000000));
  EXPECT_EQ(half.seconds(), -1);
  EXPECT_EQ(half.nanos(), -500000000);

  const struct {
    int64_t seconds;
    int32_t nanos;
  } bad[] = {
      {0, 1000000000}, {0, -1000000000}, {1, -1}, {-1, 1}, {9223372037, 0}, {-9223372037, 0},
  };
  for (const auto& c : bad) {
    google::protobuf::Duration p;
    p.set_seconds(c.seconds);
    p.set_nanos(c.nanos);
    EXPECT_FALSE(FromProtoDuration(p)) << c.seconds << "s " << c.nanos << "ns";
  }
}

TEST(SummaryErrorTextTest, Text) {
  EXPECT_EQ(SummaryErrorText("10.0.0.1:8088", "10.0.0.2:8088", "timeout"),
            "Peer 10.0.0.1:8088 downloaded from peer 10.0.0.2:8088. error: timeout");
}

}  // namespace
}  // namespace p2p::common::model::usage
