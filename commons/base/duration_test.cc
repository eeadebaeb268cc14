#include "commons/base/duration.h"

#include <gtest/gtest.h>

namespace commons {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, FormatsLikeTheTraceLines) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1) + nanoseconds(100), "1.1\u00b5s"},
      {milliseconds(20), "20ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4500), "2h3m4.5s"},
      {-milliseconds(500), "-500ms"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(DurationTest, ParsesSignedSequencesAndRejectsTheRest) {
  struct Case {
    const char* text;
    Duration want;
  } good[] = {
      {"0", Duration(0)},
      {"500ms", milliseconds(500)},
      {"1m30s", seconds(90)},
      {"1.5s", milliseconds(1500)},
      {"-1.5h", -minutes(90)},
      {"+10us", microseconds(10)},
      {"10\u00b5s", microseconds(10)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {".5s", milliseconds(500)},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.error);
  }
}

TEST(DurationTest, RoundTrips) {
  for (Duration d : {Duration(0), Duration(milliseconds(1500)), Duration(hours(25) + seconds(1)),
                     Duration(nanoseconds(123456789))}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
  }
}

}  // namespace
}  // namespace commons
