#include "commons/io/reader_at.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace commons::io {
namespace {

std::string ReadRest(Reader& r) {
  auto all = ReadAll(r, {.chunk = 3});
  EXPECT_TRUE(all);
  return all ? *all : "";
}

TEST(ReaderAtTest, TheUnreadRestOfAFile) {
  auto path =
      std::filesystem::path(::testing::TempDir()) / ("reader-at-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << "0123456789";
  auto file = FileReader::Open(path.string());
  ASSERT_TRUE(file);
  std::array<char, 4> head;
  ASSERT_TRUE(ReadFull(**file, head));

  auto rest = UnreadFileSection(**file);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Size(), 6);
  std::array<char, 8> buf;
  auto n = rest->ReadAt(buf, 1);  // cut at the section's end
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "56789");
  for (int64_t at : {int64_t{6}, int64_t{100}, int64_t{-1}}) {
    auto none = rest->ReadAt(buf, at);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u) << at;
  }
  SectionReader middle(*rest, 1, 4);
  EXPECT_EQ(ReadRest(middle), "567");
  SectionReader past(*rest, 2, 50);
  EXPECT_EQ(ReadRest(past), "6789");
  // Positional reads leave the stream where it was.
  EXPECT_EQ(ReadRest(**file), "456789");
  std::filesystem::remove(path);
}

TEST(ReaderAtTest, NoSectionWithoutARegularFile) {
  StringReader text("abc");
  EXPECT_FALSE(UnreadFileSection(text));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  FileReader pipe(fds[0]);
  EXPECT_FALSE(UnreadFileSection(pipe));
}

}  // namespace
}  // namespace commons::io
