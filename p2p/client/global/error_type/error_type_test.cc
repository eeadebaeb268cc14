#include "p2p/client/global/error_type/error_type.h"

#include <gtest/gtest.h>

namespace p2p::client::error_type {
namespace {

const commons::Error kCause(commons::kinds::kNotFound, "piece 3 of a.bin: stream reset");

TEST(ErrorTypeTest, WrappersCarryTheirCausesTextAndKeepTheCause) {
  struct Case {
    commons::Error err;
    const commons::ErrorKind* kind;
  };
  const Case cases[] = {
      {CriticalPeerError("10.0.0.7:8088", kCause), &kCriticalPeerError},
      {CriticalTrackerError(kCause), &kCriticalTrackerError},
      {NonRecoverableError(kCause), &kNonRecoverableError},
      {RecoverableError(kCause), &kRecoverableError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind->name);
    EXPECT_EQ(c.err.message(), "piece 3 of a.bin: stream reset");  // no peer address in it
    EXPECT_TRUE(IsKind(c.err, *c.kind));
    EXPECT_TRUE(c.err.Is(commons::kinds::kNotFound));
    for (const Case& other : cases) {
      EXPECT_EQ(IsKind(c.err, *other.kind), other.kind == c.kind);
    }
  }
  EXPECT_EQ(PeerIdOf(cases[0].err), "10.0.0.7:8088");
  EXPECT_EQ(PeerIdOf(cases[1].err), std::nullopt);
}

TEST(ErrorTypeTest, RecalculateHasOneTextWhateverTheReason) {
  for (const char* reason : {"", "batch ended with 3 of 9 pieces", "%d %s"}) {
    const commons::Error err = RecalculateError(reason);
    EXPECT_EQ(err.message(), "non error to reset and recalculate downloads");
    EXPECT_TRUE(IsKind(err, kRecalculateError));
    EXPECT_EQ(ReasonOf(err), reason);
    EXPECT_FALSE(err.cause());
  }
}

TEST(ErrorTypeTest, TheKindIsTheOuterErrorsOnly) {
  // A peer failure that ended the download is a non-recoverable error, not a peer to blame.
  const commons::Error err = NonRecoverableError(CriticalPeerError("p:1", kCause));
  EXPECT_TRUE(IsKind(err, kNonRecoverableError));
  EXPECT_FALSE(IsKind(err, kCriticalPeerError));
  EXPECT_EQ(PeerIdOf(err), std::nullopt);
  EXPECT_EQ(ReasonOf(CriticalTrackerError(RecalculateError("r"))), std::nullopt);
}

}  // namespace
}  // namespace p2p::client::error_type
