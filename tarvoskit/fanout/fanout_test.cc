#include "tarvoskit/fanout/fanout.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/crypto/sha256.h"
#include "tarvoskit/fanout/pipe.h"

namespace tarvoskit::fanout {
namespace {

using commons::Error;
using commons::Result;
using commons::Unexpected;
using commons::crypto::primitives::Sha256Hex;
using commons::io::Reader;
using commons::io::StringReader;

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Hashes everything it reads, `read_size` bytes at a time at most.
ReadAllConsumerPtr Sha256Consumer(size_t read_size) {
  return ConsumerFunc([read_size](Reader& r) -> Result<std::any> {
    commons::crypto::primitives::Sha256 digest;
    std::vector<char> buf(read_size);
    for (;;) {
      auto n = r.Read(buf);
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      digest.Update(std::span<const char>(buf.data(), *n));
    }
    return std::any(digest.HexSum());
  });
}

// Gives at most `step` bytes a read, then fails with `fail` once `fail_at` bytes are out.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::string data, size_t step, size_t fail_at = SIZE_MAX, std::string fail = "")
      : data_(std::move(data)), step_(step), fail_at_(fail_at), fail_(std::move(fail)) {}
  Result<size_t> Read(std::span<char> buf) override {
    ++reads_;
    if (offset_ >= fail_at_) return Unexpected(commons::Errorf("%s", fail_));
    size_t n = std::min({buf.size(), step_, data_.size() - offset_, fail_at_ - offset_});
    std::copy_n(data_.data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string data_;
  size_t step_;
  size_t fail_at_;
  std::string fail_;
  size_t offset_ = 0;
  int reads_ = 0;
};

TEST(FanoutTest, EveryConsumerSeesEveryByteInOrder) {
  const std::string data = RandomBytes(8'000'000, 42);
  const std::string want = Sha256Hex(data);
  struct Case {
    const char* name;
    size_t source_step;  // bytes per read of the source
  };
  for (const Case& c : {Case{"whole reads", SIZE_MAX}, Case{"short reads", 7'777}}) {
    SCOPED_TRACE(c.name);
    ScriptedReader source(data, c.source_step);
    // Different read sizes on each side, one smaller than and one larger than a chunk.
    auto fan = NewReadAllReader(source, {Sha256Consumer(4'099), Sha256Consumer(3 << 20)});
    auto results = fan->ReadAll();
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ(std::any_cast<std::string>((*results)[0]), want);
    EXPECT_EQ(std::any_cast<std::string>((*results)[1]), want);
  }
}

TEST(FanoutTest, SourceIsReadOnceInLargeChunks) {
  ScriptedReader source(RandomBytes(3 * kChunkSize + 5, 1), SIZE_MAX);
  auto fan =
      NewReadAllReader(source, {Sha256Consumer(1000), Sha256Consumer(1000), Sha256Consumer(1000)});
  ASSERT_TRUE(fan->ReadAll());
  EXPECT_EQ(source.reads(), 5);  // four chunks and the end of the stream
}

TEST(FanoutTest, EmptySource) {
  StringReader source("");
  auto fan = NewReadAllReader(source, {Sha256Consumer(1 << 20), Sha256Consumer(10)});
  auto results = fan->ReadAll();
  ASSERT_TRUE(results);
  EXPECT_EQ(std::any_cast<std::string>((*results)[0]), Sha256Hex(""));
  EXPECT_EQ(std::any_cast<std::string>((*results)[1]), Sha256Hex(""));
}

TEST(FanoutTest, ResultsKeepConsumerOrder) {
  StringReader source(RandomBytes(100'000, 3));
  std::promise<void> second_done;
  auto first = ConsumerFunc([&](Reader& r) -> Result<std::any> {
    char buf[4096];
    while (true) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
    }
    second_done.get_future().wait();  // finish last
    return std::any(std::string("first"));
  });
  auto second = ConsumerFunc([&](Reader& r) -> Result<std::any> {
    char buf[4096];
    size_t total = 0;
    while (true) {
      auto n = r.Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    second_done.set_value();
    return std::any(total);
  });
  auto fan = NewReadAllReader(source, {first, second});
  auto results = fan->ReadAll();
  ASSERT_TRUE(results);
  EXPECT_EQ(std::any_cast<std::string>((*results)[0]), "first");
  EXPECT_EQ(std::any_cast<size_t>((*results)[1]), 100'000u);
}

TEST(FanoutTest, ConsumerIsGivenItsPipe) {
  StringReader source("abc");
  std::vector<Reader*> seen(2);
  auto record = [&](size_t pos) {
    return ConsumerFunc([&seen, pos](Reader& r) -> Result<std::any> {
      seen[pos] = &r;
      char buf[8];
      while (true) {
        auto n = r.Read(buf);
        if (!n || *n == 0) break;
      }
      return std::any();
    });
  };
  auto fan = NewReadAllReader(source, {record(0), record(1)});
  ASSERT_TRUE(fan->ReadAll());
  EXPECT_EQ(seen[0], &fan->GetReader(0));
  EXPECT_EQ(seen[1], &fan->GetReader(1));
}

TEST(FanoutTest, FailingConsumerWinsOverTheCopiersError) {
  StringReader source(RandomBytes(8'000'000, 7));
  // Takes the first chunk, then fails; the copier's next write to it fails too.
  auto failing = ConsumerFunc([](Reader& r) -> Result<std::any> {
    std::vector<char> buf(kChunkSize);
    auto n = commons::io::ReadFull(r, buf);
    if (!n) return Unexpected(n.error());
    return Unexpected(Error(commons::kinds::kDataLoss, "bad part after " + std::to_string(*n)));
  });
  auto fan = NewReadAllReader(source, {Sha256Consumer(1 << 16), failing});
  auto results = fan->ReadAll();
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message(), "bad part after 1048576");
  EXPECT_TRUE(results.error().Is(commons::kinds::kDataLoss));
  EXPECT_FALSE(results.error().detail().empty());  // the stack trace
}

TEST(FanoutTest, ConsumerThatStopsEarlyEndsTheCopy) {
  StringReader source(RandomBytes(5 * kChunkSize, 9));
  auto early = ConsumerFunc([](Reader& r) -> Result<std::any> {
    char buf[10];
    (void)r.Read(buf);
    return std::any(1);
  });
  // The hashing consumer sees a shortened stream and succeeds on it; the copy still fails.
  auto fan = NewReadAllReader(source, {early, Sha256Consumer(1 << 20)});
  auto results = fan->ReadAll();
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message(), "fanout multiwriter error: io: read/write on closed pipe ");
  EXPECT_TRUE(results.error().Is(kClosedPipe));
}

TEST(FanoutTest, FailingSourceGivesTheCopiersError) {
  // The source fails halfway; both consumers see an ordinary end and succeed on what they got.
  const std::string data = RandomBytes(4'000'000, 11);
  ScriptedReader source(data, 300'000, 2'000'000, "disk on fire");
  auto fan = NewReadAllReader(source, {Sha256Consumer(1 << 20), Sha256Consumer(5000)});
  auto results = fan->ReadAll();
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message(), "fanout multiwriter error: disk on fire ");
  ASSERT_TRUE(results.error().cause());
  EXPECT_EQ(results.error().cause()->message(), "disk on fire");
}

TEST(FanoutTest, ConsumerErrorWinsOverAFailingSource) {
  ScriptedReader source(RandomBytes(1000, 1), 100, 500, "disk on fire");
  auto failing = ConsumerFunc([](Reader& r) -> Result<std::any> {
    char buf[64];
    while (true) {
      auto n = r.Read(buf);
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
    }
    return Unexpected(commons::Errorf("consumer failed"));
  });
  auto fan = NewReadAllReader(source, {Sha256Consumer(64), failing});
  auto results = fan->ReadAll();
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message(), "consumer failed");
}

TEST(FanoutTest, ThrowingConsumerFails) {
  StringReader source(RandomBytes(3 * kChunkSize, 5));
  auto throwing = ConsumerFunc(
      [](Reader&) -> Result<std::any> { throw std::runtime_error("consumer blew up"); });
  auto fan = NewReadAllReader(source, {Sha256Consumer(1 << 20), throwing});
  auto results = fan->ReadAll();
  ASSERT_FALSE(results);
  EXPECT_NE(results.error().message().find("consumer blew up"), std::string::npos);
}

TEST(FanoutTest, ThrowingSourceFails) {
  class Throwing : public Reader {
   public:
    Result<size_t> Read(std::span<char>) override { throw std::runtime_error("source blew up"); }
  } source;
  auto fan = NewReadAllReader(source, {Sha256Consumer(1 << 20)});
  auto results = fan->ReadAll();
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().message().rfind("fanout multiwriter error: ", 0), 0u);
  EXPECT_NE(results.error().message().find("source blew up"), std::string::npos);
}

TEST(PipeTest, WriteWaitsForTheWholeWriteAndCloseEndsTheStream) {
  auto [r, w] = NewPipe();
  const std::string data = RandomBytes(10'000, 2);
  std::string got;
  std::thread reader([&, &r = r] {
    char buf[333];
    while (true) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
  });
  ASSERT_TRUE(w->Write(data));
  ASSERT_TRUE(w->Write(data));
  w->Close();
  reader.join();
  EXPECT_EQ(got, data + data);
}

TEST(PipeTest, ClosedEnds) {
  {
    auto [r, w] = NewPipe();
    w->CloseWithError(commons::Errorf("upstream failed"));
    char buf[4];
    auto n = r->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "upstream failed");
  }
  {
    auto [r, w] = NewPipe();
    std::thread closer([&r = r] { r->Close(); });
    auto st = w->Write("waits until the reader closes");
    closer.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kClosedPipe));
    char buf[4];
    EXPECT_FALSE(r->Read(buf));
  }
}

}  // namespace
}  // namespace tarvoskit::fanout
