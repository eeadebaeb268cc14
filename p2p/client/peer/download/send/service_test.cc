#include "p2p/client/peer/download/send/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <thread>

#include "p2p/client/peer/download/clients/delivery_testutil.h"

namespace p2p::client::peer::download::send {
namespace {

using namespace clients::testutil;
using namespace std::chrono_literals;

const auto kBg = commons::Context::Background();

// Stands in for the engine: registers each requester on the real registrar and waits for its
// Result; the first requester's sender is handed to the test, which feeds it.
class RegistrarEngine final : public DownloadService {
 public:
  explicit RegistrarEngine(DeliveryFixture& fixture) : fixture_(fixture) {}

  clients::Result DownloadFromPeers(const commons::Context& ctx, const std::string& clientAddress,
                                    const std::string& path, const std::string&,
                                    clients::SendDownloadData sendData, bool) override {
    auto reg = fixture_.registrar->RegisterClientForFile(ctx, std::move(sendData), clientAddress,
                                                         path, fixture_.WorkPath(path));
    if (reg.Sender) sender_.set_value(reg.Sender);
    ++registered;
    if (reg.AlreadyComplete) return {};
    auto result = reg.Results->Recv(kBg);
    return result ? *result : clients::Result{result.error(), nullptr};
  }
  clients::FilePiecesSenderPtr Sender() { return senderFuture_.get(); }

  std::atomic<int> registered{0};

 private:
  DeliveryFixture& fixture_;
  std::promise<clients::FilePiecesSenderPtr> sender_;
  std::shared_future<clients::FilePiecesSenderPtr> senderFuture_ = sender_.get_future().share();
};

// Stands in for the engine with a function of the hand-off.
class FuncEngine final : public DownloadService {
 public:
  using Fn = std::function<clients::Result(const clients::SendDownloadData&)>;
  explicit FuncEngine(Fn fn) : fn_(std::move(fn)) {}
  clients::Result DownloadFromPeers(const commons::Context&, const std::string&,
                                    const std::string&, const std::string&,
                                    clients::SendDownloadData sendData, bool) override {
    return fn_(sendData);
  }

 private:
  Fn fn_;
};

// No bytes on disk: the pieces below are kept in memory and handed out in order.
class NoFile final : public commons::io::ReaderAt {
 public:
  commons::Result<size_t> ReadAt(std::span<char>, int64_t) const override { return 0; }
};

// Hands piece `index` of a file of `count` pieces, with a few bytes that name it: the service's
// behaviour does not depend on the size of the bytes.
commons::Status FeedTiny(const clients::FilePiecesSenderPtr& sender, int64_t index, int64_t count) {
  static const NoFile noFile;
  PieceEvent event;
  event.PieceNumber = index;
  event.Content = common::pieces::PieceBuffer::Allocate();
  std::string text = std::to_string(index);
  std::copy(text.begin(), text.end(), event.Content.data());
  event.Content.set_size(text.size());
  return sender->SendPieceToClients(kBg, std::move(event), count * kPieceSize, noFile);
}

// A sink that records the pieces' texts; `gate` (when set) is passed before every write.
struct RecordingSink {
  std::mutex mu;
  std::vector<std::string> got;
  std::counting_semaphore<4096>* gate = nullptr;
  int failAt = -1;

  SendContentFunc Fn() {
    return [this](const clients::PieceData& data, int64_t) -> commons::Status {
      if (gate) gate->acquire();
      std::lock_guard lock(mu);
      if (static_cast<int>(got.size()) == failAt)
        return commons::Unexpected(commons::Error(commons::kinds::kUnavailable, "write failed"));
      got.emplace_back(data.view());
      return {};
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

std::vector<std::string> Texts(int64_t count) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(std::to_string(i));
  return out;
}

void WaitFor(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// A requester whose context ends while its queue is full no longer holds up the file: the others
// complete, and its call returns the context's error.
TEST(DownloadAndSendServiceTest, CancelledRequesterDoesNotFreezeTheFile) {
  DeliveryFixture fixture;
  config::testutil::RecordingBearer bearer;
  auto engine = std::make_shared<RegistrarEngine>(fixture);
  auto service = NewService(engine, bearer);
  const int64_t count = 130;

  RecordingSink fast, stuck;
  std::counting_semaphore<4096> gate(0);
  stuck.gate = &gate;
  auto [stuckCtx, cancelStuck] = commons::WithCancel(kBg);
  std::promise<commons::Status> fastDone, stuckDone;
  std::thread fastCall([&] {
    fastDone.set_value(
        service->DownloadFromPeersAndSendToClient(kBg, "fast", "f.bin", "", fast.Fn(), false));
  });
  WaitFor([&] { return engine->registered == 1; });
  std::thread stuckCall([&, ctx = stuckCtx] {
    stuckDone.set_value(
        service->DownloadFromPeersAndSendToClient(ctx, "stuck", "f.bin", "", stuck.Fn(), false));
  });
  WaitFor([&] { return engine->registered == 2; });

  auto sender = engine->Sender();
  std::atomic<int64_t> fed{0};
  std::thread feeder([&] {
    for (int64_t i = 0; i < count; ++i) {
      EXPECT_TRUE(FeedTiny(sender, i, count));
      fed = i + 1;
    }
    sender->NotifyResultToClients(kBg, clients::Result{});
  });
  // One piece in the stuck sink's write, 100 in its queue: the next hand-off waits.
  WaitFor([&] { return fast.Count() >= 101; });
  EXPECT_LT(fed.load(), count);
  cancelStuck();
  feeder.join();
  EXPECT_TRUE(fastDone.get_future().get());
  EXPECT_EQ(fast.Got(), Texts(count));

  gate.release(4096);
  auto stuckResult = stuckDone.get_future().get();
  ASSERT_FALSE(stuckResult);
  EXPECT_TRUE(stuckResult.error().Is(commons::kinds::kCancelled)) << stuckResult.error().message();
  EXPECT_EQ(stuckResult.error().message(),
            "error while downloading file f.bin for client stuck: context canceled");
  EXPECT_LE(stuck.Count(), 1u) << "nothing is written to a requester that is gone";
  fastCall.join();
  stuckCall.join();
}

TEST(DownloadAndSendServiceTest, SlowSinkMakesThe101stHandOffWait) {
  config::testutil::RecordingBearer bearer;
  const int64_t count = 150;
  std::atomic<int> handedOff{0};
  auto engine = std::make_shared<FuncEngine>([&](const clients::SendDownloadData& send) {
    for (int64_t i = 0; i < count; ++i) {
      EXPECT_TRUE(send(clients::PieceData::FromString(std::to_string(i)), count, i == count - 1));
      ++handedOff;
    }
    return clients::Result{};
  });
  auto service = NewService(engine, bearer);
  RecordingSink sink;
  std::counting_semaphore<4096> gate(0);
  sink.gate = &gate;
  std::promise<commons::Status> done;
  std::thread call([&] {
    done.set_value(service->DownloadFromPeersAndSendToClient(kBg, "c", "p", "", sink.Fn(), true));
  });
  // The sink holds piece 0 and 100 wait in the queue.
  WaitFor([&] { return handedOff == 101; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handedOff.load(), 101);
  gate.release(1);  // the sink writes piece 0 and takes piece 1: room for one more
  WaitFor([&] { return handedOff == 102; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handedOff.load(), 102);
  gate.release(4095);
  EXPECT_TRUE(done.get_future().get());
  call.join();
  EXPECT_EQ(sink.Got(), Texts(count));
}

TEST(DownloadAndSendServiceTest, EmptyDownloadAndEngineErrors) {
  config::testutil::RecordingBearer bearer;
  RecordingSink sink;
  // A 0-byte file hands off nothing and completes.
  auto empty = NewService(std::make_shared<FuncEngine>([](const clients::SendDownloadData&) {
                            return clients::Result{};
                          }),
                          bearer);
  EXPECT_TRUE(empty->DownloadFromPeersAndSendToClient(kBg, "c", "empty.bin", "", sink.Fn(), true));
  EXPECT_TRUE(sink.Got().empty());

  auto failing = NewService(std::make_shared<FuncEngine>([](const clients::SendDownloadData& send) {
                              EXPECT_TRUE(send(clients::PieceData::FromString("x"), 10, false));
                              return clients::Result{
                                  commons::Error(commons::kinds::kNotFound, "no peers"), nullptr};
                            }),
                            bearer);
  auto status = failing->DownloadFromPeersAndSendToClient(kBg, "10.1.1.1:5", "a/b.bin", "",
                                                          sink.Fn(), false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "error while downloading file a/b.bin for client 10.1.1.1:5: no peers");
  EXPECT_TRUE(status.error().Is(commons::kinds::kNotFound));
  EXPECT_FALSE(bearer.logger->Find(commons::log::Level::kWarn, "Context is done before finished "
                                                               "writing file a/b.bin to client "
                                                               "10.1.1.1:5")
                   .empty());
}

// A requester whose sink fails at the third piece gets the send error once the download is done;
// its queue is still emptied, so the other requester receives the whole file.
TEST(DownloadAndSendServiceTest, FailingSinkLeavesTheOthersWhole) {
  DeliveryFixture fixture;
  config::testutil::RecordingBearer bearer;
  auto engine = std::make_shared<RegistrarEngine>(fixture);
  auto service = NewService(engine, bearer);
  const int64_t count = 12;
  RecordingSink good, bad;
  bad.failAt = 2;
  std::promise<commons::Status> goodDone, badDone;
  std::thread goodCall([&] {
    goodDone.set_value(
        service->DownloadFromPeersAndSendToClient(kBg, "good", "s.bin", "", good.Fn(), false));
  });
  WaitFor([&] { return engine->registered == 1; });
  std::thread badCall([&] {
    badDone.set_value(
        service->DownloadFromPeersAndSendToClient(kBg, "bad", "s.bin", "", bad.Fn(), false));
  });
  WaitFor([&] { return engine->registered == 2; });
  auto sender = engine->Sender();
  for (int64_t i = count - 1; i >= 0; --i) ASSERT_TRUE(FeedTiny(sender, i, count));
  sender->NotifyResultToClients(kBg, clients::Result{});

  EXPECT_TRUE(goodDone.get_future().get());
  EXPECT_EQ(good.Got(), Texts(count));
  auto badResult = badDone.get_future().get();
  ASSERT_FALSE(badResult);
  EXPECT_EQ(badResult.error().message(),
            "error while sending downloaded file s.bin for client bad: write failed");
  EXPECT_EQ(bad.Got(), Texts(2));
  goodCall.join();
  badCall.join();
}

}  // namespace
}  // namespace p2p::client::peer::download::send
