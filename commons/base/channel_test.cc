#include "commons/base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace commons {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, CloseThenDrainThenEnd) {
  Channel<int> ch(3);
  auto bg = Context::Background();
  ASSERT_TRUE(ch.Send(bg, 1));
  ASSERT_TRUE(ch.Send(bg, 2));
  ch.Close();
  EXPECT_EQ(ch.Recv(bg).value(), 1);
  EXPECT_EQ(ch.TryRecv()->value(), 2);
  auto end = ch.Recv(bg);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kinds::kChannelClosed));

  auto sent = ch.Send(bg, 3);  // an error, never a crash
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "send on closed channel");
  EXPECT_FALSE(ch.TrySend(4)->has_value());
}

TEST(ChannelTest, TryOperationsNeverBlock) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_TRUE(ch.TrySend(1)->has_value());
  EXPECT_FALSE(ch.TrySend(2).has_value());  // full
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChannelTest, CancelWakesABlockedSendAndABlockedReceive) {
  Channel<int> full(1);
  Channel<int> empty(1);
  ASSERT_TRUE(full.Send(Context::Background(), 0));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status send_status;
  Result<int> recv_result = 0;
  std::thread sender([&, ctx = ctx] { send_status = full.Send(ctx, 1); });
  std::thread receiver([&, ctx = ctx] { recv_result = empty.Recv(ctx); });
  std::this_thread::sleep_for(10ms);
  cancel();
  sender.join();
  receiver.join();
  ASSERT_FALSE(send_status.has_value());
  EXPECT_EQ(send_status.error().message(), "context canceled");
  ASSERT_FALSE(recv_result.has_value());
  EXPECT_EQ(recv_result.error().message(), "context canceled");
  EXPECT_EQ(full.Size(), 1u);  // the cancelled value was not queued
}

TEST(ChannelTest, DeadlineEndsABlockedReceive) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiver) {
  Channel<std::string> ch(0);
  auto bg = Context::Background();
  EXPECT_FALSE(ch.TrySend("x").has_value());  // nobody receives
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.Recv(bg).value(), std::to_string(i));
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ch.Send(bg, std::to_string(i)));
    EXPECT_EQ(ch.Size(), 0u);  // taken before Send returned
  }
  receiver.join();

  auto [ctx, cancel] = WithTimeout(bg, 10ms);
  auto s = ch.Send(ctx, "nobody");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(ch.Size(), 0u);  // withdrawn on the deadline
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(4);
  auto bg = Context::Background();
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(bg, i));
    });
  }
  std::atomic<long> sum{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.Recv(bg)) sum += *v;
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(SelectTest, TakesTheFirstReadyOfTwoChannelsAndAContext) {
  Channel<int> a(1), b(1);
  auto bg = Context::Background();
  std::optional<Result<int>> from_a, from_b;

  ASSERT_TRUE(b.Send(bg, 7));
  auto idx = Select(bg, {a.RecvCase(from_a), b.RecvCase(from_b)});
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(*idx, 1u);
  EXPECT_EQ(from_b->value(), 7);

  std::thread later([&] {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(a.Send(bg, 5));
  });
  idx = Select(bg, {a.RecvCase(from_a), b.RecvCase(from_b)});
  later.join();
  EXPECT_EQ(*idx, 0u);
  EXPECT_EQ(from_a->value(), 5);

  auto [ctx, cancel] = WithTimeout(bg, 10ms);
  idx = Select(ctx, {a.RecvCase(from_a), b.RecvCase(from_b)});
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().message(), "context deadline exceeded");
}

TEST(SelectTest, DrainsOneChannelWhileASendOnAnotherWaits) {
  // The shape of a pipeline stage: keep receiving results while the work queue is full.
  Channel<int> work(1), results(8);
  auto bg = Context::Background();
  ASSERT_TRUE(work.Send(bg, 0));  // full
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(results.Send(bg, i));
  std::thread worker([&] {
    while (results.Size() > 0) std::this_thread::yield();  // free a slot only once drained
    EXPECT_EQ(work.Recv(bg).value(), 0);
  });
  int drained = 0;
  for (;;) {
    std::optional<Status> sent;
    std::optional<Result<int>> got;
    auto idx = Select(bg, {work.SendCase(1, sent), results.RecvCase(got)});
    ASSERT_TRUE(idx.has_value());
    if (*idx == 0) {
      EXPECT_TRUE(sent->has_value());
      break;
    }
    ++drained;
  }
  worker.join();
  EXPECT_EQ(drained, 3);
  EXPECT_EQ(work.TryRecv()->value(), 1);
}

TEST(SelectTest, SeesAClosedChannel) {
  Channel<int> ch(1);
  ch.Close();
  std::optional<Result<int>> got;
  auto idx = Select(Context::Background(), {ch.RecvCase(got)});
  ASSERT_TRUE(idx.has_value());
  EXPECT_TRUE(got->error().Is(kinds::kChannelClosed));
}

}  // namespace
}  // namespace commons
