#include "commons/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/error.h"

namespace commons {
namespace {

struct Point {
  int x, y;
  std::string ToString() const { return Sprintf("(%d,%d)", x, y); }
};

TEST(SprintfTest, VerbsFlagsWidthAndPrecision) {
  using namespace std::chrono_literals;
  const Error boom(kinds::kInternal, "boom");
  const std::vector<std::string> words{"a", "b", "c"};
  const std::optional<int> none;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("[%-5.5v]", "tracker"), "[track]"},
      {Sprintf("[%-5.5v]", "peer"), "[peer ]"},
      {Sprintf("[%-16s]", "abc"), "[abc             ]"},
      {Sprintf("[%-16s]", "a-much-longer-text-than-16"), "[a-much-longer-text-than-16]"},
      {Sprintf("[%5s]", "ab"), "[   ab]"},
      {Sprintf("[%-30.30v]", "file.cc:12"), "[file.cc:12                    ]"},
      // Width and precision count characters, not bytes.
      {Sprintf("[%-4.3s]", "\u00e4\u00f6\u00fc\u00df"), "[\u00e4\u00f6\u00fc ]"},
      {Sprintf("%q", "say \"hi\"\\\n\t\r\x01"), "\"say \\\"hi\\\"\\\\\\n\\t\\r\\x01\""},
      {Sprintf("%q", "caf\u00e9"), "\"caf\u00e9\""},
      {Sprintf("%v", words), "[a b c]"},
      {Sprintf("%q", words), "[\"a\" \"b\" \"c\"]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", std::optional<int>(4)), "4"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 2.0), "2"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", boom), "boom"},
      {Sprintf("%s", boom), "boom"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%d|%5d|%-5d|%05d", -7, 42, 42, -42), "-7|   42|42   |-0042"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%x %X", 255, 255), "ff FF"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%s", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%d", 20ms), "20000000"},
      {Sprintf("%v", Point{1, 2}), "(1,2)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%c", 'x'), "x"},
      // Markers instead of crashes.
      {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PrintTest, BlanksOnlyBetweenValuesThatAreNotTextUnlessPrintLine) {
  auto print = [](std::initializer_list<FormatArg> args, bool line) {
    std::string out;
    std::span<const FormatArg> list(args.begin(), args.size());
    line ? AppendPrintln(out, list) : AppendPrint(out, list);
    return out;
  };
  const Error err = Errorf("disk gone");
  const std::vector<int> ids = {1, 2};
  EXPECT_EQ(print({"id:", "x"}, false), "id:x");
  EXPECT_EQ(print({"a", 1, 2, "b", 3.5, true}, false), "a1 2b3.5 true");
  EXPECT_EQ(print({err, 5, nullptr, ids}, false), "disk gone 5 <nil> [1 2]");
  EXPECT_EQ(print({}, false), "");
  EXPECT_EQ(print({"id:", "x", 1}, true), "id: x 1\n");
  EXPECT_EQ(print({}, true), "\n");
}

TEST(SprintfTest, PlusVPrintsTheDetailAlongTheChain) {
  Error root = Error(kinds::kNotFound, "no such blob").WithDetail("stack of root");
  Error outer = Errorf("could not read x: %w", root);
  EXPECT_EQ(Sprintf("%v", outer), "could not read x: no such blob");
  EXPECT_EQ(Sprintf("%+v", outer), "could not read x: no such blob\nstack of root");
  EXPECT_EQ(Sprintf("%+v", Error(kinds::kInternal, "plain")), "plain");
}

TEST(ErrorfTest, WrapKeepsTheCauseFindableAndTheTextAsFormatted) {
  static const ErrorKind kKeyNotFound{"key not found", Code::kNotFound};
  Error cause(kKeyNotFound, "key 'a.b' not found");
  Error wrapped = Errorf("could not read x: %w", cause);
  EXPECT_EQ(wrapped.message(), "could not read x: key 'a.b' not found");
  EXPECT_EQ(&wrapped.kind(), &kinds::kUnknown);
  EXPECT_TRUE(wrapped.Is(kKeyNotFound));
  ASSERT_TRUE(wrapped.cause().has_value());
  EXPECT_EQ(&wrapped.cause()->kind(), &kKeyNotFound);

  Error twice = Errorf(kinds::kUnavailable, "outer %v: %w", 3, wrapped);
  EXPECT_EQ(&twice.kind(), &kinds::kUnavailable);
  EXPECT_EQ(twice.code(), Code::kUnavailable);
  EXPECT_EQ(twice.Find(kKeyNotFound)->message(), "key 'a.b' not found");
  EXPECT_FALSE(twice.Is(kinds::kInternal));

  // %v formats the text but keeps no cause.
  EXPECT_FALSE(Errorf("no wrap: %v", cause).cause().has_value());
}


TEST(ErrorTest, PayloadIsFoundThroughWrapsByItsTypeAndSurvivesADetail) {
  struct Record {
    int status;
  };
  Error reply = Error(kinds::kUnknown, "status 502").WithPayload(Record{502});
  Error wrapped = Errorf("sign failed %w", reply.WithDetail("stack"));
  ASSERT_NE(wrapped.FindPayload<Record>(), nullptr);
  EXPECT_EQ(wrapped.FindPayload<Record>()->status, 502);
  EXPECT_EQ(wrapped.FindPayload<int>(), nullptr);
  EXPECT_EQ(Errorf("no wrap: %v", reply).FindPayload<Record>(), nullptr);
  // The nearest payload of the type wins.
  Error outer = Errorf("again: %w", reply).WithPayload(Record{401});
  EXPECT_EQ(outer.FindPayload<Record>()->status, 401);
}
TEST(ErrorTest, ExceptionsBecomeErrorsAndPanicsKeepTheirKind) {
  auto capture = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return ErrorFromCurrentException();
    }
    return Error(kinds::kUnknown, "nothing thrown");
  };
  Error panic = capture([] { throw PanicError("bad state\nstack"); });
  EXPECT_EQ(&panic.kind(), &kinds::kPanic);
  EXPECT_EQ(panic.message(), "bad state\nstack");
  EXPECT_THROW(RethrowIfPanic(panic), PanicError);

  Error other = capture([] { throw std::runtime_error("oops"); });
  EXPECT_EQ(&other.kind(), &kinds::kInternal);
  EXPECT_NE(other.message().find("oops"), std::string::npos);
  EXPECT_NO_THROW(RethrowIfPanic(other));
}

TEST(ErrorTest, StackTraceHasFrames) {
  std::string trace = CurrentStackTrace();
  EXPECT_NE(trace.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace commons
