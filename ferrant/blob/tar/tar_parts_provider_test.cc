#include "ferrant/blob/tar/tar_parts_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "ferrant/blob/blob_testutil.h"
#include "ferrant/blob/stream.h"

namespace ferrant::blob::tar {
namespace {

using testing::CapturingLogger;
using testing::ChecksumsMatchRanges;
using testing::ChunkedReader;
using testing::Ranges;
using testing::TarEntry;
using testing::TarHeader;
using R = std::vector<std::pair<int64_t, int64_t>>;

std::string Content(size_t n, char seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + i * 7);
  return out;
}

// d/ (a directory), d/x of 1,000 bytes and d/y of 512 bytes, zero blocks up to 10,240 bytes.
std::string Example() {
  std::string tar = TarEntry("d/", "", '5') + TarEntry("d/x", Content(1000, 'x')) +
                    TarEntry("d/y", Content(512, 'y'));
  tar.resize(10240, '\0');
  return tar;
}

class TarPartsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetBlobLogger(logger_); }
  void TearDown() override { SetBlobLogger(nullptr); }

  commons::Result<Parts> Walk(const std::string& bytes, size_t step = 1 << 20) {
    ChunkedReader in(bytes, step);
    return TarPartsProvider().CalcParts(in);
  }

  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(TarPartsTest, WorkedExample) {
  const std::string tar = Example();
  auto parts = Walk(tar);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(Ranges(*parts), (R{{0, 512}, {512, 2048}, {2048, 3072}, {3072, 10240}}));
  EXPECT_TRUE(ChecksumsMatchRanges(*parts, tar));
  for (size_t step : {size_t{1}, size_t{5}, size_t{513}}) {
    auto pieces = Walk(tar, step);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->String(), parts->String()) << "reads of " << step;
  }
}

TEST_F(TarPartsTest, EntriesTakeWholeBlocks) {
  struct Case {
    size_t size;
    int64_t partLength;
  };
  for (const Case& c : {Case{0, 512}, Case{1, 1024}, Case{512, 1024}, Case{513, 1536}}) {
    SCOPED_TRACE(c.size);
    std::string tar = TarEntry("f", Content(c.size, 'f')) + std::string(1024, '\0');
    auto parts = Walk(tar);
    ASSERT_TRUE(parts) << parts.error().message();
    EXPECT_EQ(Ranges(*parts), (R{{0, c.partLength}, {c.partLength, c.partLength + 1024}}));
  }
}

TEST_F(TarPartsTest, HeaderWithoutMagicEndsTheWalk) {
  std::string oldStyle = TarHeader("old", 3, '0', std::string(8, '\0')) + "abc";
  oldStyle.resize(1024, '\0');
  std::string tar = TarEntry("new", "x") + oldStyle + TarEntry("after", "y");
  auto parts = Walk(tar);
  ASSERT_TRUE(parts);
  EXPECT_EQ(Ranges(*parts), (R{{0, 1024}, {1024, static_cast<int64_t>(tar.size())}}));
  EXPECT_TRUE(ChecksumsMatchRanges(*parts, tar));
}

TEST_F(TarPartsTest, Failures) {
  std::string entry = TarEntry("f", Content(700, 'f'));
  std::string spaceSize = TarHeader("f", 0);
  std::memcpy(spaceSize.data() + 124, "00000000001 ", 12);
  std::string base256 = TarHeader("f", 0);
  std::memcpy(base256.data() + 124, "\x80\0\0\0\0\0\0\0\0\0\x01\0", 12);
  std::string huge = TarHeader("f", 0);
  std::memcpy(huge.data() + 124, "777777777777", 12);
  struct Case {
    std::string name;
    std::string input;
    const commons::ErrorKind& kind;
    std::string message;
    std::optional<commons::Error> failAtEnd = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"empty stream", "", kEOF, "EOF"},
      {"no end blocks after the last entry", entry, kEOF, "EOF"},
      {"stream ends inside the data", entry.substr(0, 900), kEOF, "EOF"},
      {"stream ends inside a header", entry + std::string(200, '\0'), kUnexpectedEOF,
       "unexpected EOF"},
      {"stream ends between header fields", entry.substr(0, 124), kEOF, "EOF"},
      {"size with a trailing space", spaceSize + std::string(1024, '\0'), kInvalidHeader, ""},
      {"size in base-256 form", base256 + std::string(1024, '\0'), kInvalidHeader, ""},
      {"size larger than the stream", huge + std::string(1024, '\0'), kEOF, "EOF"},
      {"read failure", entry, commons::kinds::kUnknown, "boom", commons::Errorf("boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkedReader in(c.input, 100);
    if (c.failAtEnd) in.FailAtEnd(*c.failAtEnd);
    auto parts = TarPartsProvider().CalcParts(in);
    ASSERT_FALSE(parts);
    EXPECT_TRUE(parts.error().Is(c.kind)) << parts.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(parts.error().message(), c.message);
    }
    EXPECT_FALSE(IsUnsupportedFormat(parts.error()));
    EXPECT_FALSE(parts.error().detail().empty());  // carries the stack
  }
}

// The magic goes to the logger as it stands; the line writer escapes what could break a line.
TEST_F(TarPartsTest, LogsEachHeader) {
  std::string forged = TarHeader("f", 0, '0', "\r\nINFO x");
  std::string gnu = TarHeader("g", 0, '0', std::string_view("ustar  \0", 8));
  std::string tar = Example().substr(0, 512) + forged + gnu + std::string(1024, '\0');
  ASSERT_TRUE(Walk(tar));
  std::vector<std::string> texts;
  for (const auto& line : logger_->Lines()) {
    EXPECT_EQ(line.level, commons::log::Level::kInfo);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       std::string("Magic: ustar\0"
                                   "00",
                                   15),
                       "Magic: \r\nINFO x",
                       std::string("Magic: ustar  \0", 15),
                       "Ending block: starting at 1536. Copied 759 bytes",
                   }));
}

TEST(ParseOctalTest, Fields) {
  struct Case {
    std::string field;  // 12 bytes
    std::optional<uint64_t> value;
  };
  const std::vector<Case> cases = {
      {std::string("00000001750\0", 12), 1000},
      {std::string(12, '\0'), 0},
      {std::string("\0\0\0\0\0\0\0\0\0"
                   "17\0",
                   12),
       15},
      {std::string("17\0 junk\0\0\0\0", 12), 15},
      {"777777777777", 68719476735ULL},
      {std::string("00000000001 ", 12), std::nullopt},
      {std::string(" 0000000001\0", 12), std::nullopt},
      {std::string("0000000009\0\0", 12), std::nullopt},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x01\0", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parseOctal(c.field);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << ::testing::PrintToString(c.field);
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << ::testing::PrintToString(c.field);
    }
  }
  // 22 octal digits exceed 64 bits.
  EXPECT_FALSE(parseOctal("7777777777777777777777"));
  EXPECT_EQ(*parseOctal("1777777777777777777777"), UINT64_MAX);
  EXPECT_EQ(parseString(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(parseString("abc"), "abc");
}

}  // namespace
}  // namespace ferrant::blob::tar
