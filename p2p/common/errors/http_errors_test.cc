#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "p2p/common/errors/error_response.h"
#include "p2p/common/errors/http_errors.h"

namespace p2p::common::errors {
namespace {

struct StatusRecorder {
  int status = 0;
  void Status(int s) { status = s; }
};

TEST(HttpErrorsTest, MountResponseStatusLooksAtTheErrorItselfOnly) {
  commons::Error cause(commons::kinds::kUnknown, "boom");
  struct Case {
    const char* name;
    commons::Status outcome;
    int want;
  };
  const Case cases[] = {
      {"none", {}, 200},
      {"unauthorized", commons::Unexpected(UnauthorizedError(cause)), 401},
      {"bad request", commons::Unexpected(BadRequestError(cause)), 400},
      {"not found", commons::Unexpected(NotFoundError(cause)), 404},
      {"internal", commons::Unexpected(InternalServerError(cause)), 500},
      {"plain", commons::Unexpected(cause), 500},
      {"wrapped not found",
       commons::Unexpected(commons::Errorf("looking up: %w", NotFoundError(cause))), 500},
  };
  for (const Case& c : cases) {
    StatusRecorder ctx;
    MountResponseStatus(ctx, c.outcome);
    EXPECT_EQ(ctx.status, c.want) << c.name;
  }
}

TEST(HttpErrorsTest, TextIsTheCauseAndTheStackIsDetail) {
  commons::Error err =
      UnauthorizedError(commons::Error(commons::kinds::kUnknown, "token is invalid"));
  EXPECT_EQ(err.message(), "token is invalid");
  EXPECT_EQ(commons::Sprintf("%v", err), "token is invalid");
  EXPECT_FALSE(err.detail().empty());
  EXPECT_NE(commons::Sprintf("%+v", err), "token is invalid");
  // A gRPC boundary sees UNKNOWN, never UNAUTHENTICATED.
  EXPECT_EQ(err.code(), commons::Code::kUnknown);
  EXPECT_EQ(Code(err), 401);
}

TEST(ErrorResponseTest, InternalServerErrorBody) {
  EXPECT_EQ(GetInternalServerErrorResponseBytes(),
            R"({"errors":[{"status":500,"message":"Internal Server Error"}]})");
}

TEST(ErrorResponseTest, CompactBodyWithHtmlSafeMessage) {
  EXPECT_EQ(GetErrorResponseBytes(401, "authentication is required"),
            R"({"errors":[{"status":401,"message":"authentication is required"}]})");
  EXPECT_EQ(GetErrorResponseBytes(403, "a<b>&\"c\"\\\n\u2028"),
            R"({"errors":[{"status":403,"message":"a\u003cb\u003e\u0026\"c\"\\\n\u2028"}]})");
}

}  // namespace
}  // namespace p2p::common::errors
