#include "p2p/common/rpc/status.h"

#include <string>

#include <gtest/gtest.h>

#include "commons/base/format.h"

namespace p2p::common::rpc {
namespace {

namespace kinds = commons::kinds;

// A component's own kind: it carries a code, which does not reach the caller.
inline const commons::ErrorKind kStoreMissing{"store missing", commons::Code::kNotFound};

const commons::ErrorKind* const kGeneral[] = {
    &kinds::kCancelled,        &kinds::kUnknown,           &kinds::kInvalidArgument,
    &kinds::kDeadlineExceeded, &kinds::kNotFound,          &kinds::kAlreadyExists,
    &kinds::kPermissionDenied, &kinds::kResourceExhausted, &kinds::kFailedPrecondition,
    &kinds::kAborted,          &kinds::kOutOfRange,        &kinds::kUnimplemented,
    &kinds::kInternal,         &kinds::kUnavailable,       &kinds::kDataLoss,
    &kinds::kUnauthenticated};

TEST(StatusTest, GeneralKindsKeepTheirCodeBothWays) {
  int expected_code = 1;
  for (const commons::ErrorKind* kind : kGeneral) {
    SCOPED_TRACE(std::string(kind->name));
    EXPECT_EQ(static_cast<int>(kind->code), expected_code++);
    const grpc::Status status = ToGrpcStatus(commons::Error(*kind, "why: it broke"));
    EXPECT_EQ(static_cast<int>(status.error_code()), static_cast<int>(kind->code));
    EXPECT_EQ(status.error_message(), "why: it broke");

    const commons::Status back = FromGrpcStatus(status);
    ASSERT_FALSE(back);
    EXPECT_EQ(&back.error().kind(), kind);
    EXPECT_EQ(back.error().message(), "why: it broke");
  }
}

TEST(StatusTest, OtherKindsBecomeUnknownWithTheirText) {
  const commons::Error cases[] = {
      commons::Error(kStoreMissing, "no such file"),
      commons::Error(kinds::kPanic, "panic: boom"),
      commons::Error(kinds::kChannelClosed, "channel closed"),
      // A general kind wrapped by a component's error does not lend its code.
      commons::Errorf(kStoreMissing, "reading piece 3: %w",
                      commons::Error(kinds::kResourceExhausted, "full")),
      commons::Errorf("plain: %d", 7),
  };
  for (const commons::Error& err : cases) {
    SCOPED_TRACE(err.message());
    const grpc::Status status = ToGrpcStatus(err);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), err.message());
  }
  EXPECT_EQ(ToGrpcStatus(commons::Errorf(kinds::kNotFound, "file %q: %w", "a",
                                         commons::Error(kStoreMissing, "gone")))
                .error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST(StatusTest, SuccessAndCodesOutsideTheTable) {
  EXPECT_TRUE(ToGrpcStatus(commons::Status{}).ok());
  EXPECT_EQ(ToGrpcStatus(commons::Status(commons::Unexpected(commons::Error(kinds::kAborted, "a"))))
                .error_code(),
            grpc::StatusCode::ABORTED);
  EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).has_value());

  // 30 is no code, yet within the values the enum can hold (a larger one would be undefined).
  const commons::Status odd = FromGrpcStatus(grpc::Status(static_cast<grpc::StatusCode>(30), "x"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(&odd.error().kind(), &kinds::kUnknown);
  EXPECT_EQ(odd.error().message(), "x");
}

}  // namespace
}  // namespace p2p::common::rpc
