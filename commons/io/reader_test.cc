#include "commons/io/reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace commons::io {
namespace {

// Gives at most three bytes a read.
class TrickleReader : public Reader {
 public:
  explicit TrickleReader(std::string data) : inner_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    return inner_.Read(buf.first(std::min<size_t>(buf.size(), 3)));
  }

 private:
  StringReader inner_;
};

TEST(ReaderTest, ReadFullFillsAcrossShortReads) {
  TrickleReader r("hello world");
  char buf[8];
  auto n = ReadFull(r, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello wo");
  n = ReadFull(r, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "rld");  // short only at the end
  EXPECT_EQ(ReadFull(r, buf), 0u);
}

TEST(ReaderTest, ReadAllStopsPastTheLimit) {
  struct Case {
    size_t limit;
    bool fits;
  } cases[] = {{11, true}, {12, true}, {10, false}, {0, false}};
  for (const auto& c : cases) {
    TrickleReader r("hello world");
    auto all = ReadAll(r, {.chunk = 4, .limit = c.limit});
    EXPECT_EQ(all.has_value(), c.fits) << c.limit;
    if (all) {
      EXPECT_EQ(*all, "hello world");
    } else {
      EXPECT_TRUE(all.error().Is(kTooLong)) << all.error().message();
    }
  }
  TrickleReader empty("");
  EXPECT_EQ(ReadAll(empty, {.limit = 0}), "");
}

TEST(ReaderTest, FileReader) {
  char tmpl[] = "/tmp/reader_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  std::ofstream(dir / "f") << "file content";

  auto f = FileReader::Open((dir / "f").string());
  ASSERT_TRUE(f);
  char buf[64];
  auto n = ReadFull(**f, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "file content");

  auto missing = FileReader::Open((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kinds::kNotFound));
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace commons::io
