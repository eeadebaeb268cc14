// Shared delivery under many tasks at once: requesters joining (and one leaving) at random moments
// while the pieces of one file arrive in random order; every requester that stays receives the
// whole file, byte for byte, in order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "p2p/client/peer/download/clients/delivery_testutil.h"
#include "p2p/client/peer/download/send/service.h"

namespace p2p::client::peer::download::send {
namespace {

using namespace clients::testutil;
using namespace std::chrono_literals;

const auto kCtx = commons::Context::Background();

constexpr int64_t kPieces = 200;
// The last piece is short.
constexpr int64_t kFileSize = (kPieces - 1) * kPieceSize + 12345;
constexpr size_t kStampSize = 16;

// Each piece is a stamp with its number followed by zeros: the work file holds only the stamps
// (the rest is a hole that reads as zeros), which keeps this test's disk and memory traffic low.
std::string Stamp(int64_t index) {
  std::string s = "piece-" + std::to_string(index);
  s.resize(kStampSize, '.');
  return s;
}
int64_t PieceSize(int64_t index) {
  return std::min<int64_t>(kPieceSize, kFileSize - index * kPieceSize);
}

// Stands in for the engine: registers each requester on the real registrar, waits for its Result.
class ConcurrentEngine final : public DownloadService {
 public:
  explicit ConcurrentEngine(DeliveryFixture& fixture) : fixture_(fixture) {}
  clients::Result DownloadFromPeers(const commons::Context& ctx, const std::string& clientAddress,
                                    const std::string& path, const std::string&,
                                    clients::SendDownloadData sendData, bool) override {
    auto reg = fixture_.registrar->RegisterClientForFile(ctx, std::move(sendData), clientAddress,
                                                         path, fixture_.WorkPath(path));
    if (reg.Sender) first_.set_value(reg.Sender);
    if (reg.AlreadyComplete) return {};
    auto result = reg.Results->Recv(kCtx);
    return result ? *result : clients::Result{result.error(), nullptr};
  }
  clients::FilePiecesSenderPtr Sender() { return firstFuture_.get(); }

 private:
  DeliveryFixture& fixture_;
  std::promise<clients::FilePiecesSenderPtr> first_;
  std::shared_future<clients::FilePiecesSenderPtr> firstFuture_ = first_.get_future().share();
};

// Checks every piece as it is written: its index in order, its size, its stamp, and zeros after
// it at every 512th byte and at its end (a full comparison of every copy costs ThreadSanitizer a
// minute here; the copies under test are whole buffers, so a misplaced piece shows in its stamp).
struct CheckingSink {
  std::atomic<int64_t> next{0};
  std::atomic<bool> wrong{false};

  SendContentFunc Fn() {
    return [this](const clients::PieceData& data, int64_t fileSize) -> commons::Status {
      const int64_t index = next.load();
      bool ok = fileSize == kFileSize && index < kPieces &&
                static_cast<int64_t>(data.size()) == PieceSize(index) &&
                data.view().substr(0, kStampSize) == Stamp(index) &&
                data.data()[data.size() - 1] == '\0';
      for (size_t at = 512; ok && at < data.size(); at += 512) ok = data.data()[at] == '\0';
      if (!ok) wrong = true;
      next = index + 1;
      return {};
    };
  }
};

TEST(SharedDeliveryConcurrencyTest, RequestersJoiningAtRandomGetIdenticalCopies) {
  DeliveryFixture fixture(/*heapPiecesCacheMax=*/8);
  config::testutil::RecordingBearer bearer;
  auto engine = std::make_shared<ConcurrentEngine>(fixture);
  // Short queues: late requesters' catch-up pieces are buffers of their own.
  auto service = NewService(engine, bearer, 16);
  const std::string path = "bundle/big.bin";
  std::mt19937 random(std::random_device{}());

  // The work file, at its full size: a hole until the stamps are written.
  std::filesystem::create_directories(std::filesystem::path(fixture.WorkPath(path)).parent_path());
  auto file = commons::io::PositionalFile::Open(fixture.WorkPath(path), O_RDWR | O_CREAT);
  ASSERT_TRUE(file);
  ASSERT_EQ(::ftruncate((*file)->fd(), kFileSize), 0);

  constexpr int kRequesters = 8;
  std::vector<CheckingSink> sinks(kRequesters + 1);
  std::vector<std::promise<commons::Status>> done(kRequesters + 1);
  std::vector<std::thread> calls;
  // Requester i joins once joinAfter[i] pieces have been handed to the splicer; the first one
  // starts the download. Requester kRequesters leaves half-way.
  std::vector<int64_t> joinAfter(kRequesters + 1);
  std::uniform_int_distribution<int64_t> moment(0, kPieces - 10);
  for (auto& j : joinAfter) j = moment(random);
  joinAfter[0] = 0;
  std::sort(joinAfter.begin(), joinAfter.end());
  auto [leaverCtx, leave] = commons::WithCancel(kCtx);
  // The leaver (the last to join) leaves after it has joined, while pieces still arrive.
  const int64_t leaveAt = std::max(kPieces / 2, joinAfter[kRequesters] + 1);
  auto start = [&](int i) {
    commons::Context ctx = i == kRequesters ? leaverCtx : kCtx;
    calls.emplace_back([&, i, ctx] {
      done[i].set_value(service->DownloadFromPeersAndSendToClient(
          ctx, "requester-" + std::to_string(i), path, "", sinks[i].Fn(), false));
    });
  };

  std::vector<int64_t> order(kPieces);
  for (int64_t i = 0; i < kPieces; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);

  start(0);
  auto sender = engine->Sender();
  int joined = 1;
  for (int64_t fed = 0; fed < kPieces; ++fed) {
    while (joined <= kRequesters && joinAfter[joined] <= fed) {
      start(joined++);
      // Until its registration is counted it could still start a download of its own.
      while (fixture.registrar->Counter(path).value_or(0) < joined) std::this_thread::yield();
    }
    if (fed == leaveAt) leave();
    const int64_t index = order[fed];
    PieceEvent event;
    event.PieceNumber = index;
    event.Content = common::pieces::PieceBuffer::Allocate();
    std::memset(event.Content.data(), 0, kPieceSize);
    const std::string stamp = Stamp(index);
    std::memcpy(event.Content.data(), stamp.data(), stamp.size());
    event.Content.set_size(PieceSize(index));
    // The bytes after the stamp are zeros on disk already.
    ASSERT_TRUE((*file)->WriteAt(stamp, index * kPieceSize));
    // Only the leaver's drop may fail a hand-off, and the others stay: never an error here.
    ASSERT_TRUE(sender->SendPieceToClients(kCtx, std::move(event), kFileSize, **file));
  }
  sender->NotifyResultToClients(kCtx, clients::Result{});

  for (int i = 0; i < kRequesters; ++i) {
    SCOPED_TRACE(i);
    auto status = done[i].get_future().get();
    EXPECT_TRUE(status) << status.error().message();
    EXPECT_EQ(sinks[i].next.load(), kPieces);
    EXPECT_FALSE(sinks[i].wrong.load());
  }
  auto left = done[kRequesters].get_future().get();
  if (!left) {
    EXPECT_TRUE(left.error().Is(commons::kinds::kCancelled)) << left.error().message();
  }
  EXPECT_FALSE(sinks[kRequesters].wrong.load());
  for (auto& t : calls) t.join();
}

}  // namespace
}  // namespace p2p::client::peer::download::send
