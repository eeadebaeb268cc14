#include "platform/http/response_writer_impl.h"

#include <gtest/gtest.h>

#include <regex>

#include "commons/base/format.h"

namespace platform::http::internal {
namespace {

// Collects what would go on the wire; fails every send once `fail` is set.
class FakeWire : public Wire {
 public:
  commons::Status Send(std::span<const std::string_view> pieces) override {
    if (fail) return commons::Unexpected(commons::Errorf("write response: broken pipe"));
    for (auto p : pieces) bytes += p;
    ++sends;
    return {};
  }
  std::string bytes;
  int sends = 0;
  bool fail = false;
};

// The reply without its Date line, which changes with the clock.
std::string WithoutDate(const std::string& s) {
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
}

TEST(ConnWriterTest, WholeBodyReplies) {
  struct Case {
    std::string name;
    ReplyContext reply;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"plain", {}, 200, "OK", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"},
      {"head keeps the length",
       {.head = true},
       200,
       "OK",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
      {"no content", {}, 204, "", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"client closes",
       {.keep_alive = false},
       401,
       "no",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno"},
      {"http/1.0 keep-alive",
       {.version = 10},
       200,
       "",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"unknown status", {}, 599, "", "HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWire wire;
    ConnWriter w(wire, c.reply);
    w.SetStatus(c.status);
    ASSERT_TRUE(w.Write(c.body));
    EXPECT_FALSE(w.WriteChunk("more"));
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(w.Finish(), c.reply.keep_alive);
    EXPECT_EQ(WithoutDate(wire.bytes), c.want);
  }
}

TEST(ConnWriterTest, HeadersAreSanitisedAndDated) {
  FakeWire wire;
  ConnWriter w(wire, {});
  w.Headers().Set("X-Split", "a\r\nInjected: 1");
  w.Headers().Set("Bad Name", "x");
  w.Headers().Set("Transfer-Encoding", "gzip");
  ASSERT_TRUE(w.Write(""));
  EXPECT_NE(wire.bytes.find("X-Split: a  Injected: 1\r\n"), std::string::npos) << wire.bytes;
  EXPECT_EQ(wire.bytes.find("Bad Name"), std::string::npos);
  EXPECT_EQ(wire.bytes.find("gzip"), std::string::npos);
  EXPECT_TRUE(std::regex_search(wire.bytes,
                                std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                           "\\d\\d:\\d\\d:\\d\\d GMT\r\n")))
      << wire.bytes;
}

TEST(ConnWriterTest, ChunkedStreamEndsOnlyAtFinish) {
  FakeWire wire;
  ConnWriter w(wire, {});
  w.Headers().Set("Content-Type", "application/json");
  ASSERT_TRUE(w.WriteHeader(200));
  EXPECT_EQ(wire.sends, 0);  // the header waits for a flush
  // A keep-alive tick: no bytes, a flush; the header leaves, the body stays open.
  ASSERT_TRUE(w.WriteChunk(""));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(
      WithoutDate(wire.bytes),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.WriteChunk("ab"));
  ASSERT_TRUE(w.WriteChunk("cde"));
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.Write("{}"));  // after the header, Write streams too
  EXPECT_TRUE(w.Finish());
  EXPECT_TRUE(WithoutDate(wire.bytes).ends_with("\r\n\r\n5\r\nabcde\r\n2\r\n{}\r\n0\r\n\r\n"))
      << wire.bytes;
  EXPECT_EQ(w.BytesWritten(), 7);
  EXPECT_FALSE(w.WriteChunk("late"));
  EXPECT_FALSE(w.Flush());
}

TEST(ConnWriterTest, LargeWritesGoOutWithoutAFlush) {
  FakeWire wire;
  ConnWriter w(wire, {});
  std::string big(ConnWriter::kBufferSize + 1, 'x');
  ASSERT_TRUE(w.WriteChunk("a"));
  ASSERT_TRUE(w.WriteChunk(big));
  EXPECT_EQ(wire.sends, 1);
  EXPECT_NE(wire.bytes.find("\r\n4002\r\na" + big + "\r\n"), std::string::npos);
}

TEST(ConnWriterTest, StreamFramingByRequest) {
  struct Case {
    std::string name;
    ReplyContext reply;
    std::string content_length;
    bool keep;
    std::string want_tail;
  };
  const Case cases[] = {
      {"declared length", {}, "5", true, "Content-Length: 5\r\n\r\nhello"},
      {"short of the declared length", {}, "9", false, "Content-Length: 9\r\n\r\nhello"},
      {"http/1.0 until close", {.version = 10}, "", false, "Connection: close\r\n\r\nhello"},
      {"head", {.head = true}, "", true, "OK\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWire wire;
    ConnWriter w(wire, c.reply);
    if (!c.content_length.empty()) w.Headers().Set("Content-Length", c.content_length);
    ASSERT_TRUE(w.WriteHeader(200));
    ASSERT_TRUE(w.WriteChunk("hel"));
    ASSERT_TRUE(w.WriteChunk("lo"));
    EXPECT_EQ(w.Finish(), c.keep);
    EXPECT_TRUE(WithoutDate(wire.bytes).ends_with(c.want_tail)) << wire.bytes;
  }

  FakeWire wire;
  ConnWriter w(wire, {});
  w.Headers().Set("Content-Length", "2");
  ASSERT_TRUE(w.WriteChunk("ab"));
  EXPECT_FALSE(w.WriteChunk("c"));
  FakeWire none;
  ConnWriter nc(none, {});
  ASSERT_TRUE(nc.WriteHeader(304));
  EXPECT_FALSE(nc.WriteChunk("x"));
  FakeWire unused;
  ConnWriter bad(unused, {});
  EXPECT_FALSE(bad.WriteHeader(99));
  EXPECT_FALSE(bad.WriteHeader(1000));
  EXPECT_FALSE(bad.HeaderCommitted());
}

TEST(ConnWriterTest, DeclaredLengthOfBodilessReplies) {
  struct Case {
    std::string name;
    int status;
    ReplyContext reply;
    std::string declared;
    std::string want_length;  // "" for none
  };
  const Case cases[] = {
      {"304 keeps the resource's length", 304, {}, "1234", "1234"},
      {"304 without one gets none", 304, {}, "", ""},
      {"304 drops a malformed one", 304, {}, "12x", ""},
      {"204 never has one", 204, {}, "5", ""},
      {"head keeps the resource's length", 200, {.head = true}, "77", "77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWire wire;
    ConnWriter w(wire, c.reply);
    if (!c.declared.empty()) w.Headers().Set("Content-Length", c.declared);
    w.SetStatus(c.status);
    ASSERT_TRUE(w.Write(""));
    EXPECT_TRUE(w.Finish());
    const std::string got = WithoutDate(wire.bytes);
    if (c.want_length.empty()) {
      EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    } else {
      EXPECT_NE(got.find("Content-Length: " + c.want_length + "\r\n"), std::string::npos) << got;
    }
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;
  }
}

TEST(ConnWriterTest, MustCloseIsAskedWhenTheHeaderIsCommitted) {
  bool close = true;
  int asked = 0;
  FakeWire wire;
  ConnWriter w(wire, {.must_close = [&] {
                 ++asked;
                 return close;
               }});
  ASSERT_TRUE(w.Write("x"));
  EXPECT_EQ(asked, 1);
  EXPECT_NE(wire.bytes.find("Connection: close\r\n"), std::string::npos);
  EXPECT_FALSE(w.Finish());
}

TEST(ConnWriterTest, FailAnswers500OnlyWhileNothingLeft) {
  {
    FakeWire wire;
    ConnWriter w(wire, {});
    w.Headers().Set("X-Partial", "1");
    ASSERT_TRUE(w.WriteHeader(200));
    ASSERT_TRUE(w.WriteChunk("buffered"));
    EXPECT_TRUE(w.Fail());
    std::string got = WithoutDate(wire.bytes);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nInternal Server Error\n")) << got;
    EXPECT_EQ(got.find("X-Partial"), std::string::npos);
  }
  {
    FakeWire wire;
    ConnWriter w(wire, {});
    ASSERT_TRUE(w.WriteChunk("sent"));
    ASSERT_TRUE(w.Flush());
    std::string before = wire.bytes;
    EXPECT_FALSE(w.Fail());  // the reply is cut off: no 500, no terminating chunk
    EXPECT_EQ(wire.bytes, before);
  }
}

TEST(ConnWriterTest, BrokenWireFailsEveryLaterCall) {
  FakeWire wire;
  ConnWriter w(wire, {});
  ASSERT_TRUE(w.WriteHeader(200));
  wire.fail = true;
  auto flushed = w.Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "write response: broken pipe");
  wire.fail = false;
  EXPECT_FALSE(w.WriteChunk("x"));
  EXPECT_FALSE(w.Flush());
  EXPECT_FALSE(w.Finish());
  EXPECT_EQ(wire.bytes, "");
}

}  // namespace
}  // namespace platform::http::internal
