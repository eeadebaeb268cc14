#include "p2p/common/pieces/receive.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base/format.h"
#include "p2p/common/rpc/status.h"

namespace p2p::common::pieces {
namespace {

constexpr size_t kSub = 524288;
const commons::Context bg = commons::Context::Background();

// Records every charge.
class RecordingLimiter final : public throttle::RateLimiter {
 public:
  commons::Status Use(const commons::Context& ctx, int64_t permits) override {
    charges.push_back(permits);
    return ctx.Check();
  }
  std::vector<int64_t> charges;
};

// Serves the chunks, then the end of the stream (or `failure` in its place).
ReceiveFunc Chunks(const std::vector<std::string>& chunks,
                   std::optional<commons::Error> failure = std::nullopt) {
  auto next = std::make_shared<size_t>(0);
  return [=]() -> commons::Result<std::optional<std::string_view>> {
    if (*next < chunks.size()) return std::optional<std::string_view>(chunks[(*next)++]);
    if (failure) return commons::Unexpected(*failure);
    return std::optional<std::string_view>();
  };
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

TEST(ReceivePieceTest, CollectsChunksUpToOnePieceAndChargesBeforeEveryReceive) {
  struct Case {
    const char* name;
    int64_t estimate;
    std::vector<size_t> sizes;
    std::vector<int64_t> charges;
    bool fails;
  };
  const Case cases[] = {
      {"empty stream", 0, {}, {0}, false},
      {"four sub-pieces", 0, {kSub, kSub, kSub, kSub}, {0, 512, 512, 512, 512}, false},
      {"initial estimate", 10240, {kSub, kSub, kSub, kSub}, {10, 512, 512, 512, 512}, false},
      {"estimate larger than the chunks", 4 << 20, {1000, 1000}, {4096, 4096, 4096}, false},
      {"small chunks cost nothing", 0, {1023, 1}, {0, 0, 0}, false},
      {"exactly one piece in uneven chunks", 0, {1, kPieceSize - 1}, {0, 0, 2047}, false},
      {"one byte more", 0, {kPieceSize, 1}, {0, 2048}, true},
      {"one chunk too large", 0, {kPieceSize + 1}, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    std::string whole;
    for (size_t n : c.sizes) {
      chunks.push_back(Bytes(n, static_cast<char>(chunks.size())));
      whole += chunks.back();
    }
    RecordingLimiter limiter;
    auto got = ReceivePieceFromStreaming(bg, c.estimate, limiter, Chunks(chunks));
    EXPECT_EQ(limiter.charges, c.charges);
    if (c.fails) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), whole.size());
    EXPECT_TRUE(got->view() == whole);
  }
}

TEST(ReceivePieceTest, AFailedReadGivesTheErrorAndNoBytes) {
  RecordingLimiter limiter;
  auto got = ReceivePieceFromStreaming(
      bg, 0, limiter,
      Chunks({Bytes(kSub, 1), Bytes(kSub, 2)}, commons::Errorf("connection reset")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection reset");
  EXPECT_EQ(limiter.charges, (std::vector<int64_t>{0, 512, 512}));
}

// A sender that sends only empty messages makes no progress: the stream is refused after a few
// of them instead of being read (and the throttle charged) for as long as the sender goes on. A
// few empty messages among the data are still accepted.
TEST(ReceivePieceTest, MessagesWithoutDataEndTheStreamAfterAFew) {
  RecordingLimiter limiter;
  auto got = ReceivePieceFromStreaming(bg, 0, limiter,
                                       Chunks(std::vector<std::string>(1000, std::string())));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "piece stream sent more than " +
                                       std::to_string(kMaxEmptyPieceMessages) +
                                       " messages without data");
  EXPECT_EQ(limiter.charges.size(), size_t(kMaxEmptyPieceMessages) + 1);

  std::vector<std::string> some(kMaxEmptyPieceMessages, std::string());
  some.push_back("abc");
  auto fine = ReceivePieceFromStreaming(bg, 0, limiter, Chunks(some));
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->view(), "abc");
}

// The context reaches the throttle: a cancelled transfer ends before its next read.
TEST(ReceivePieceTest, AnEndedContextStopsBeforeTheNextRead) {
  auto [ctx, cancel] = commons::WithCancel(bg);
  cancel();
  int reads = 0;
  auto stream = [&]() -> commons::Result<std::optional<std::string_view>> {
    ++reads;
    return std::optional<std::string_view>("x");
  };
  auto got = ReceivePieceFromStreaming(ctx, 0, *throttle::NewRateLimiter(0), stream);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), commons::CanceledError().message());
  EXPECT_EQ(reads, 0);
}

TEST(ReceivePieceTest, AGivenBufferIsFilledAndHandedBack) {
  PieceBuffer spare = PieceBuffer::Allocate();
  const char* storage = spare.data();
  RecordingLimiter limiter;
  auto got = ReceivePieceFromStreaming(bg, 0, limiter, Chunks({"abc", "de"}), std::move(spare));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data(), storage);
  EXPECT_EQ(got->view(), "abcde");
}

TEST(ReceivePieceTest, IsResourceExhaustedKnowsAFullServingPool) {
  using grpc::Status;
  using grpc::StatusCode;
  auto from = [](StatusCode code) {
    return std::optional<commons::Error>(
        rpc::FromGrpcStatus(Status(code, "maximum workers reached (2)")).error());
  };
  EXPECT_TRUE(IsResourceExhausted(from(StatusCode::RESOURCE_EXHAUSTED)));
  EXPECT_FALSE(IsResourceExhausted(from(StatusCode::UNAVAILABLE)));
  EXPECT_FALSE(IsResourceExhausted(commons::Errorf("maximum workers reached (2)")));
  EXPECT_FALSE(IsResourceExhausted(std::nullopt));
}

// A pool hands out at most its number of buffers, reuses the ones given back (from another
// thread too), tells when fewer than half are free, and outlives its pieces.
TEST(PieceBufferPoolTest, BoundsAndReusesItsBuffers) {
  auto pool = PieceBufferPool::Create(2);
  EXPECT_EQ(pool->Capacity(), 2u);
  auto a = pool->Acquire(bg);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 0u);
  a->data()[kPieceSize - 1] = 'x';  // the whole piece is writable
  EXPECT_FALSE(a->PoolRunsLow());
  auto b = pool->Acquire(bg);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->PoolRunsLow());
  EXPECT_EQ(pool->Available(), 0u);

  // All held: a wait ends with its context.
  auto [ctx, cancel] = commons::WithTimeout(bg, std::chrono::milliseconds(20));
  auto none = pool->Acquire(ctx);
  cancel();
  ASSERT_FALSE(none);
  EXPECT_TRUE(ctx.Done());

  // A waiter gets the buffer dropped on another thread.
  const char* given = a->data();
  std::thread drop([held = std::move(*a)]() mutable { held = PieceBuffer(); });
  auto c = pool->Acquire(bg);
  drop.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data(), given);

  // The last piece keeps its pool alive.
  std::weak_ptr<PieceBufferPool> weak = pool;
  pool.reset();
  EXPECT_FALSE(weak.expired());
  *b = PieceBuffer();
  *c = PieceBuffer();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(PieceBuffer::Allocate().PoolRunsLow());
}

}  // namespace
}  // namespace p2p::common::pieces
