#include "commons/log/line_writer.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/format.h"

namespace commons::log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;

// Keeps every write; fails them all when told to.
class recordingOutput final : public LineOutput {
 public:
  explicit recordingOutput(bool fail = false) : fail_(fail) {}
  Status Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(bytes);
    if (fail_) return Unexpected(Errorf("disk full"));
    return {};
  }
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  const bool fail_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// 2024-05-01T13:04:05.678999Z: the fraction must be cut, not rounded.
system_clock::time_point FixedTime() {
  return sys_days{year{2024} / May / 1} + hours{13} + minutes{4} + seconds{5} +
         duration_cast<system_clock::duration>(microseconds{678999});
}

// An event as the factory's named logger "blob" of the service "peer" makes it.
Event NamedEvent(Level level, std::string message) {
  auto fields = std::make_shared<Fields>(Fields{
      {"application", std::string("peer ")},
      {"threadid", std::string("main")},
      {"logger", std::string("blob")},
  });
  Event e;
  e.level = level;
  e.time = FixedTime();
  e.caller = "/src/ferrant/server/main.cc:42";
  e.logger_fields = std::move(fields);
  e.message = std::move(message);
  return e;
}

std::string Line(const formattedLogWriter& w, const Event& e) {
  std::string line;
  w.AppendLine(e, line);
  return line;
}

constexpr std::string_view kPrefix =
    "2024-05-01T13:04:05.678Z [peer ] [INFO ] [                ] "
    "[main.cc:42                    ] [main                ] ";

TEST(LineWriterTest, FullLayoutLinesAreByteExact) {
  struct Case {
    std::string name;
    Event event;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", NamedEvent(Level::kInfo, "copied 3 parts"),
                   std::string(kPrefix) + "- Copied 3 parts [blob]\n"});
  {
    Event e = NamedEvent(Level::kInfo, "x");
    e.time.reset();
    e.AddText("time", "2021-06-06T15:18:27.123456789+02:00");
    cases.push_back(
        {"time at +02:00", e,
         "2021-06-06T13:18:27.123Z" + std::string(kPrefix.substr(24)) + "- X [blob]\n"});
  }
  {
    Event e = NamedEvent(Level::kInfo, "x");
    e.time.reset();
    e.AddText("time", "yesterday");
    cases.push_back(
        {"unreadable time", e,
         "0001-01-01T00:00:00.000Z" + std::string(kPrefix.substr(24)) + "- X [blob]\n"});
  }
  {
    Event e = NamedEvent(Level::kWarn, "slow");
    e.AddText("traceId", "0123456789abcdefghij");
    cases.push_back({"20-character trace id", e,
                     "2024-05-01T13:04:05.678Z [peer ] [WARN ] [0123456789abcdefghij] "
                     "[main.cc:42                    ] [main                ] - Slow [blob]\n"});
  }
  {
    Event e = NamedEvent(Level::kError, "failed");
    e.AddText("traceId", "abcd");
    cases.push_back({"4-character trace id", e,
                     "2024-05-01T13:04:05.678Z [peer ] [ERROR] [abcd            ] "
                     "[main.cc:42                    ] [main                ] - Failed [blob]\n"});
  }
  {
    Event e = NamedEvent(Level::kDebug, "deep");
    e.caller = "/very/deep/path/replication_transfer_handler_xy.cc:12345";  // 40 characters
    cases.push_back({"40-character caller", e,
                     "2024-05-01T13:04:05.678Z [peer ] [DEBUG] [                ] "
                     "[replication_transfer_handler_x] [main                ] - Deep [blob]\n"});
  }
  cases.push_back({"accented first letter",
                   NamedEvent(Level::kInfo, "\xC3\xA9t\xC3\xA9 arriv\xC3\xA9"),
                   std::string(kPrefix) + "- \xC3\x89t\xC3\xA9 arriv\xC3\xA9 [blob]\n"});
  cases.push_back({"leading digit", NamedEvent(Level::kInfo, "42 parts"),
                   std::string(kPrefix) + "- 42 parts [blob]\n"});
  cases.push_back({"no message: no part, the thread column keeps its space",
                   NamedEvent(Level::kInfo, ""), std::string(kPrefix) + " [blob]\n"});
  {
    Event e = NamedEvent(Level::kInfo, "done");
    e.AddText("zeta", "a b");
    e.AddInt("alpha", 5);
    e.AddBool("ok", true);
    e.AddText("error", "boom");
    cases.push_back(
        {"remaining fields: error first, then by name", e,
         std::string(kPrefix) + "- Done [error][boom] [alpha][5] [blob] [ok][true] [zeta][a b]\n"});
  }
  {
    Event e = NamedEvent(Level::kInfo, "n");
    e.AddDouble("f", 2.5);
    e.AddDouble("g", 1e21);
    e.AddDouble("h", 1e-7);
    e.AddInt("i", -3);
    e.AddDouble("j", 5.0);
    cases.push_back(
        {"numbers as their literal text", e,
         std::string(kPrefix) + "- N [f][2.5] [g][1e+21] [h][1e-7] [i][-3] [j][5] [blob]\n"});
  }
  {
    Event e = NamedEvent(Level::kInfo, "first");
    e.AddText("key", "old");
    e.AddText("key", "new");
    cases.push_back({"a later field of the same name wins", e,
                     std::string(kPrefix) + "- First [key][new] [blob]\n"});
  }
  {
    // The root logger: no fields beyond those of the layout.
    Event e = NamedEvent(Level::kPanic, "started");
    e.logger_fields = std::make_shared<Fields>(
        Fields{{"application", std::string("peer ")}, {"threadid", std::string("main")}});
    cases.push_back({"only layout fields: nothing after the message", e,
                     "2024-05-01T13:04:05.678Z [peer ] [PANIC] [                ] "
                     "[main.cc:42                    ] [main                ] - Started\n"});
  }

  auto w = NewFullLayoutWriter(nullptr, false, "34;1m");
  for (const Case& c : cases) {
    EXPECT_EQ(Line(*w, c.event), c.want) << c.name;
  }
}

TEST(LineWriterTest, ControlCharactersAreEscapedSoAnEventIsOneLine) {
  // A request path that tries to start a record of its own.
  const std::string forged = "/a\n2024-05-01T13:04:05.678Z [peer ] [ERROR] forged\r\x01\x1b\x7f";
  const std::string escaped =
      "/a\\n2024-05-01T13:04:05.678Z [peer ] [ERROR] forged\\r\\x01\\x1b\\x7f";
  struct Case {
    std::string name;
    formattedLogWriterPtr writer;
    Event event;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"message", NewFullLayoutWriter(nullptr, false, ""),
                   NamedEvent(Level::kInfo, "replicate request for: " + forged),
                   std::string(kPrefix) + "- Replicate request for: " + escaped + " [blob]\n"});
  {
    Event e = NamedEvent(Level::kInfo, "x");
    e.AddText("path", forged);
    e.AddText("bad\nname", "v");
    cases.push_back(
        {"field names and values", NewFullLayoutWriter(nullptr, false, ""), e,
         std::string(kPrefix) + "- X [bad\\nname][v] [blob] [path][" + escaped + "]\n"});
  }
  {
    Event e = NamedEvent(Level::kInfo, "x");
    e.AddText("traceId", "t\n1");
    cases.push_back({"a part of the layout", NewFullLayoutWriter(nullptr, false, ""), e,
                     "2024-05-01T13:04:05.678Z [peer ] [INFO ] [t\\n1            ] "
                     "[main.cc:42                    ] [main                ] - X [blob]\n"});
  }
  cases.push_back({"message-only layout", NewMessageOnlyWriter(nullptr),
                   NamedEvent(Level::kInfo, "POST " + forged + " 400"),
                   "POST " + escaped + " 400\n"});
  // Escaped once: a backslash is no control character, so text that looks escaped stays as it
  // is; tabs are control characters; UTF-8 is not.
  cases.push_back({"backslashes, tabs and UTF-8", NewMessageOnlyWriter(nullptr),
                   NamedEvent(Level::kInfo, "a\\nb\tc\xC3\xA9"), "a\\nb\\x09c\xC3\xA9\n"});
  cases.push_back({"coloured copy keeps its own escape codes",
                   NewFullLayoutWriter(nullptr, true, ""), NamedEvent(Level::kWarn, "\x1b[2J"),
                   "2024-05-01T13:04:05.678Z [peer ] \x1b[31m[WARN ]\x1b[0m [                ] "
                   "[main.cc:42                    ] [main                ] - \\x1b[2J [blob]\n"});
  for (const Case& c : cases) {
    const std::string line = Line(*c.writer, c.event);
    EXPECT_EQ(line, c.want) << c.name;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
  }
}

TEST(LineWriterTest, ColouredCopyWrapsServiceNameAndLevelLabels) {
  auto w = NewFullLayoutWriter(nullptr, true, "34;1m");
  EXPECT_EQ(Line(*w, NamedEvent(Level::kWarn, "slow")),
            "2024-05-01T13:04:05.678Z \x1b[34;1m[peer ]\x1b[0m \x1b[31m[WARN ]\x1b[0m "
            "[                ] [main.cc:42                    ] [main                ] "
            "- Slow [blob]\n");

  const std::pair<Level, std::string> labels[] = {
      {Level::kTrace, "[TRACE]"},
      {Level::kDebug, "[DEBUG]"},
      {Level::kInfo, "\x1b[34m[INFO ]\x1b[0m"},
      {Level::kWarn, "\x1b[31m[WARN ]\x1b[0m"},
      {Level::kError, "\x1b[31;1m[ERROR]\x1b[0m"},
      {Level::kFatal, "[FATAL]"},
      {Level::kPanic, "\x1b[31;1m[ERROR]\x1b[0m"},  // the console shows a panic as an error
  };
  for (const auto& [level, label] : labels) {
    std::string out;
    levelFormattingColorized(PartValue::Text(LevelName(level)), out);
    EXPECT_EQ(out, label) << LevelName(level);
  }

  // Without a service name colour only the level is coloured.
  auto plain_name = NewFullLayoutWriter(nullptr, true, "");
  EXPECT_THAT(Line(*plain_name, NamedEvent(Level::kInfo, "x")),
              ::testing::StartsWith("2024-05-01T13:04:05.678Z [peer ] \x1b[34m[INFO ]\x1b[0m "));
  EXPECT_EQ(colorize("[x]", "35m", "", true), "[x]");
  EXPECT_EQ(colorize("[x]", "35m", "debug", false), "\x1b[35m[x]\x1b[0m");
}

TEST(LineWriterTest, MessageOnlyLinesHoldTheMessageAlone) {
  auto w = NewMessageOnlyWriter(nullptr);
  Event e = NamedEvent(Level::kWarn, "GET /api 200 12ms");
  e.AddText("traceId", "abcd");
  EXPECT_EQ(Line(*w, e), "GET /api 200 12ms\n");  // unchanged: no dash, no upper case
  EXPECT_EQ(Line(*w, NamedEvent(Level::kInfo, "")), "\n");
}

TEST(LineWriterTest, EachLineIsOneWriteAndFailuresStopTheRestOfTheOutputs) {
  auto file = std::make_shared<recordingOutput>();
  auto w = NewMessageOnlyWriter(file);
  w->Write(NamedEvent(Level::kInfo, "one"));
  w->Write(NamedEvent(Level::kInfo, std::string(500, 'x')));  // grows the pooled buffer
  w->Write(NamedEvent(Level::kInfo, "three"));
  EXPECT_THAT(file->writes(), ElementsAre("one\n", std::string(500, 'x') + "\n", "three\n"));

  auto failing = std::make_shared<recordingOutput>(/*fail=*/true);
  auto after = std::make_shared<recordingOutput>();
  auto multi = NewMessageOnlyWriter(NewMultiOutput({failing, after}));
  multi->Write(NamedEvent(Level::kInfo, "lost"));  // not reported
  EXPECT_THAT(failing->writes(), ElementsAre("lost\n"));
  EXPECT_TRUE(after->writes().empty());

  // The service logger's two copies are separate line writers: a failed file write still lets
  // the console copy through.
  auto console = std::make_shared<recordingOutput>();
  auto tee =
      NewTeeSink({NewFullLayoutWriter(failing, false, ""), NewFullLayoutWriter(console, true, "")});
  tee->Write(NamedEvent(Level::kInfo, "both"));
  ASSERT_EQ(console->writes().size(), 1u);
  EXPECT_THAT(console->writes()[0], ::testing::HasSubstr("- Both [blob]\n"));
}

}  // namespace
}  // namespace commons::log
