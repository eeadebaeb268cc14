#include "commons/utils/osutil/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace commons::osutil {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, SysErrorWordsAndKindsErrno) {
  struct Case {
    int err;
    const ErrorKind* kind;
  } cases[] = {
      {ENOENT, &kinds::kNotFound},
      {EACCES, &kinds::kPermissionDenied},
      {EPERM, &kinds::kPermissionDenied},
      {EEXIST, &kinds::kAlreadyExists},
      {EIO, &kinds::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(&SysError("op", "p", c.err).kind(), c.kind) << c.err;
  EXPECT_EQ(SysError("open", "/a b", ENOENT).message(), "open /a b: No such file or directory");
  EXPECT_EQ(SysError("read", "", EIO).message(), "read: Input/output error");
}

TEST(FdTest, UniqueFdClosesWhatItOwnsOnce) {
  int raw[2];
  ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
  {
    UniqueFd a(raw[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw[0]);
    a = std::move(b);
    EXPECT_TRUE(IsOpen(raw[0]));
  }
  EXPECT_FALSE(IsOpen(raw[0]));

  UniqueFd w(raw[1]);
  EXPECT_EQ(w.release(), raw[1]);
  EXPECT_TRUE(IsOpen(raw[1]));  // given up, not closed
  w.reset(raw[1]);
  ASSERT_TRUE(w.Close("pipe"));
  EXPECT_FALSE(w);
  EXPECT_FALSE(IsOpen(raw[1]));
  EXPECT_TRUE(w.Close("pipe"));  // nothing left to close
}

}  // namespace
}  // namespace commons::osutil
