#include "commons/io/file_at.h"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace commons::io {
namespace {

TEST(PositionalFileTest, WritesAndReadsAtOffsets) {
  char tmpl[] = "/tmp/file_at_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string path = (dir / "work").string();

  auto file = PositionalFile::Open(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file) << file.error().message();
  // Written out of order, the second past a hole.
  ASSERT_TRUE((*file)->WriteAt(std::string("tail"), 10));
  ASSERT_TRUE((*file)->WriteAt(std::string("head"), 0));
  std::string buf(20, 'x');
  auto n = (*file)->ReadFullAt(std::span<char>(buf.data(), buf.size()), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), std::string("head\0\0\0\0\0\0tail", 14));
  // At and past the end: 0 bytes, no error.
  auto end = (*file)->ReadAt(std::span<char>(buf.data(), buf.size()), 14);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  auto readOnly = PositionalFile::Open(path, O_RDONLY);
  ASSERT_TRUE(readOnly);
  auto refused = (*readOnly)->WriteAt(std::string("x"), 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("write " + path + ": ")) << refused.error().message();

  auto missing = PositionalFile::Open((dir / "none").string(), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kinds::kNotFound));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace commons::io
