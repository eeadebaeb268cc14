#include "p2p/common/pieces/file_service.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/common/authentication/auth_testutil.h"
#include "p2p/common/config/in_memory_common_config.h"
#include "p2p/common/pieces/piece_stores.h"

namespace p2p::common::pieces {
namespace {

const commons::Context kBackground = commons::Context::Background();

class ChargeRecorder final : public throttle::RateLimiter {
 public:
  commons::Status Use(const commons::Context& ctx, int64_t permits) override {
    charges.push_back(permits);
    return ctx.Check();
  }
  std::vector<int64_t> charges;
};

// Records what was sent; fails the send numbered `failAt` (from 0) when set.
struct Sent {
  std::vector<size_t> sizes;
  int failAt = -1;
  SendFunc Func() {
    return [this](std::string_view sub, const PieceOwner&) -> commons::Status {
      if (static_cast<int>(sizes.size()) == failAt) {
        return commons::Unexpected(commons::Errorf("the caller went away"));
      }
      sizes.push_back(sub.size());
      return {};
    };
  }
};

TEST(BreakIntoSubpiecesTest, EachSubPieceIsChargedItsWholeKilobytesBeforeItGoes) {
  struct Case {
    const char* name;
    int64_t subpiece;
    size_t content;
    std::vector<size_t> sizes;
    std::vector<int64_t> charges;
  };
  const Case cases[] = {
      {"full piece", 524288, 2097152, {524288, 524288, 524288, 524288}, {512, 512, 512, 512}},
      {"last piece of 5,000,000 bytes", 524288, 805696, {524288, 281408}, {512, 274}},
      {"a piece under 1 KiB costs nothing", 524288, 1023, {1023}, {0}},
      {"exactly 1 KiB", 524288, 1024, {1024}, {1}},
      // Small sub-pieces add up: the throttle still sees every whole kilobyte of the piece.
      {"sub-pieces under 1 KiB", 1000, 4096, {1000, 1000, 1000, 1000, 96}, {0, 1, 1, 1, 1}},
      {"empty content", 524288, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.content, 'p');
    ChargeRecorder throttle;
    Sent sent;
    ASSERT_TRUE(BreakIntoSubpiecesAndSend(kBackground, c.subpiece, content, nullptr, throttle,
                                          sent.Func()));
    EXPECT_EQ(sent.sizes, c.sizes);
    EXPECT_EQ(throttle.charges, c.charges);
  }
}

TEST(BreakIntoSubpiecesTest, AFailedSendOrAnEndedContextStopsTheRest) {
  const std::string content(2097152, 'p');
  ChargeRecorder throttle;
  Sent sent;
  sent.failAt = 1;
  commons::Status s =
      BreakIntoSubpiecesAndSend(kBackground, 524288, content, nullptr, throttle, sent.Func());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the caller went away");
  EXPECT_EQ(sent.sizes, std::vector<size_t>{524288});
  EXPECT_EQ(throttle.charges, (std::vector<int64_t>{512, 512}));

  auto [ended, cancel] = commons::WithCancel(kBackground);
  cancel();
  Sent none;
  s = BreakIntoSubpiecesAndSend(ended, 524288, content, nullptr, throttle, none.Func());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), commons::CanceledError().message());
  EXPECT_TRUE(none.sizes.empty());

  for (int64_t size : {0, -1}) {
    EXPECT_FALSE(
        BreakIntoSubpiecesAndSend(kBackground, size, content, nullptr, throttle, none.Func()));
  }
}

// A store that reads into the caller's buffer and reports `reported` bytes, whatever it wrote.
class OverReportingStore final : public PieceRetrieverConsumer {
 public:
  OverReportingStore(int64_t size, size_t reported) : size_(size), reported_(reported) {}
  commons::Result<FileInfoPtr> FileInfoByFilename(const commons::Context&,
                                                  std::string_view) override {
    auto info = std::make_shared<FileInfo>();
    info->Size = size_;
    return FileInfoPtr(info);
  }
  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(const commons::Context&,
                                                              std::span<const uint8_t>,
                                                              std::string_view,
                                                              std::span<const BlobPart>) override {
    return commons::Unexpected(commons::Errorf("not used"));
  }
  commons::Result<std::optional<size_t>> ReadPartInto(const commons::Context&,
                                                      std::span<const uint8_t>, std::string_view,
                                                      const BlobPart& part,
                                                      std::span<char> out) override {
    std::fill_n(out.begin(), part.End - part.Start, 'r');
    return std::optional<size_t>(reported_);
  }

 private:
  const int64_t size_;
  const size_t reported_;
};

FileServicePtr ServiceOver(std::shared_ptr<PieceRetrieverConsumer> store,
                           throttle::RateLimiterPtr throttle) {
  auto config = std::make_shared<config::InMemoryCommonConfig>();
  authentication::TestBearer bearer(std::make_shared<authentication::LineSink>());
  return NewFileService(
      kBackground, [config] { return config::CommonConfigPtr(config); }, bearer, std::move(store),
      std::move(throttle));
}

// A store that reports more bytes than the part holds must not make the server send past the
// piece (or past its pooled buffer): the piece is refused and nothing is sent.
TEST(ReadPieceFromFileTest, AReadLongerThanThePartIsRefused) {
  const struct {
    int64_t fileSize;
    size_t reported;
    std::vector<size_t> sizes;  // empty: refused
  } cases[] = {
      {1000, 1000, {1000}},
      {1000, 1001, {}},
      {kPieceSize * 2, size_t(kPieceSize) + 1, {}},
      {1000, size_t(1) << 40, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    auto files = ServiceOver(std::make_shared<OverReportingStore>(c.fileSize, c.reported),
                             throttle::NewRateLimiter(0));
    Sent sent;
    commons::Status s = files->ReadPieceFromFile(kBackground, "repo/a.bin", 0, sent.Func());
    EXPECT_EQ(static_cast<bool>(s), !c.sizes.empty());
    EXPECT_EQ(sent.sizes, c.sizes);
  }
}

// The tracker's file service takes its upload limit once, when it is built: a later change of
// the configured limit does not slow (or speed) the pieces it serves.
TEST(DefaultFileServiceTest, ReadsTheUploadLimitOnce) {
  auto config = std::make_shared<config::InMemoryCommonConfig>();
  auto store = std::make_shared<pieces::MemoryStore>();
  store->Put("repo/a.bin", std::string(3 * 524288, 'a'));
  authentication::TestBearer bearer(std::make_shared<authentication::LineSink>());
  FileServicePtr files = NewDefaultFileService(
      kBackground, [config] { return config::CommonConfigPtr(config); }, bearer, store);
  EXPECT_EQ(bearer.names, std::vector<std::string>{"file_service"});

  auto values = config->Values();
  values.UploadRateLimit = 1;  // 1 KB/s: each piece would take minutes if it were followed
  config->Set(values);
  auto [bounded, cancel] = commons::WithTimeout(kBackground, std::chrono::seconds(20));
  for (int i = 0; i < 3; ++i) {
    Sent sent;
    commons::Status s = files->ReadPieceFromFile(bounded, "repo/a.bin", 0, sent.Func());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(sent.sizes, (std::vector<size_t>{524288, 524288, 524288}));
  }
  cancel();
}

}  // namespace
}  // namespace p2p::common::pieces
