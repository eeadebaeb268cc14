#include "commons/io/fd_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commons/utils/osutil/fd.h"

namespace commons::io {
namespace {

using osutil::UniqueFd;

TEST(FdIoTest, WholeFilesGoOutAndComeBack) {
  char tmpl[] = "/tmp/fd_io_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string path = (dir / "f").string();
  // Larger than one read of ReadAll, with a NUL inside.
  std::string content(100000, 'x');
  content[5] = '\0';

  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  size_t written = 0;
  ASSERT_TRUE(WriteAll(out.get(), content, path, &written));
  EXPECT_EQ(written, content.size());
  ASSERT_TRUE(out.Close(path));
  EXPECT_EQ(ReadFile(path), content);
  // Gathered: many parts (more than one writev takes), empty ones among them.
  {
    std::vector<std::string> owned;
    for (int i = 0; i < 3000; ++i) owned.push_back(i % 7 == 0 ? "" : std::to_string(i));
    std::vector<std::string_view> parts(owned.begin(), owned.end());
    std::string joined;
    for (const auto& p : owned) joined += p;
    UniqueFd gathered(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(WriteAllv(gathered.get(), parts, path));
    ASSERT_TRUE(gathered.Close(path));
    EXPECT_EQ(ReadFile(path), joined);
    UniqueFd again(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(WriteAll(again.get(), content, path));
  }

  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4];
  EXPECT_EQ(ReadSomeAt(in.get(), buf, 99998, path), 2u);
  EXPECT_EQ(ReadSome(in.get(), buf, path), 4u);  // the position did not move
  EXPECT_EQ(std::string(buf, 4), std::string("xxxx"));
  // Full reads: the whole buffer inside the file, only the rest at its end, nothing past it.
  std::string big(content.size(), '\1');
  EXPECT_EQ(ReadFullAt(in.get(), big, 0, path), content.size());
  EXPECT_EQ(big, content);
  EXPECT_EQ(ReadFullAt(in.get(), big, 99990, path), 10u);
  EXPECT_EQ(ReadFullAt(in.get(), big, 200000, path), 0u);

  auto missing = ReadFile((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kinds::kNotFound));
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing").string() + ": No such file or directory");
  // A write to a descriptor open for reading fails and names what it wrote to.
  auto refused = WriteAll(in.get(), "x", path, &written);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write " + path + ": Bad file descriptor");
  EXPECT_EQ(written, 0u);
  std::filesystem::remove_all(dir);
}

TEST(FdIoTest, SendToAPeerThatWentAwayIsAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd mine(pair[0]);
  UniqueFd(pair[1]).reset();  // the peer closes
  auto sent = SendAll(mine.get(), "hello", "peer");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "send peer: Broken pipe");
}

}  // namespace
}  // namespace commons::io
