#include "ferrant/transfer/stream/stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "ferrant/blob/blob_testutil.h"
#include "ferrant/log/service_logger.h"
#include "platform/http/recorder.h"

namespace ferrant::transfer {
namespace {

using blob::testing::CapturingLogger;
using blob::testing::ChunkedReader;
using commons::log::Level;
using namespace std::chrono_literals;

// Stands in for the handler's sleep: a task stays asleep until the test ticks or the handler
// raises done, so a test decides exactly when each periodic write happens.
class Ticker {
 public:
  ChunkEncondingHandlerImpl::SleepFunc Func() {
    return [this](const commons::Context& ctx, commons::Duration d) {
      auto wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      durations_.push_back(d);
      cv_.notify_all();
      uint64_t seen = ticks_;
      cv_.wait(lock, [&] { return ticks_ != seen || ctx.Done(); });
    };
  }

  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }

  // Waits until the tasks went to sleep `n` times in all (false if that never happens).
  bool WaitSleeps(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return durations_.size() >= n; });
  }

  std::vector<commons::Duration> Durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ticks_ = 0;
  std::vector<commons::Duration> durations_;
};

// Waits for a condition that another task makes true; false if it never does.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A reply whose client can hang up (every later write and flush fails), or whose first write
// throws.
class FlakyWriter final : public platform::http::ResponseWriter {
 public:
  commons::http::header::Header& Headers() override { return rec_.Headers(); }
  void SetStatus(int status) override { rec_.SetStatus(status); }
  commons::Status Write(std::string_view body) override { return rec_.Write(body); }
  commons::Status WriteHeader(int status) override { return rec_.WriteHeader(status); }
  commons::Status WriteChunk(std::string_view bytes) override {
    if (throwOnce.exchange(false)) throw std::runtime_error("writer exploded");
    if (broken) return Gone();
    return rec_.WriteChunk(bytes);
  }
  commons::Status Flush() override {
    if (broken) return Gone();
    return rec_.Flush();
  }
  int StatusCode() const override { return rec_.StatusCode(); }
  bool HeaderCommitted() const override { return rec_.HeaderCommitted(); }
  int64_t BytesWritten() const override { return rec_.BytesWritten(); }

  std::string Body() const { return rec_.Body(); }

  std::atomic<bool> broken{false};
  std::atomic<bool> throwOnce{false};

 private:
  static commons::Status Gone() {
    return commons::Unexpected(commons::Errorf("write tcp: broken pipe"));
  }
  platform::http::ResponseRecorder rec_;
};

// The replicate route's kind of record: the progress counter beside the final fields.
struct ProgressRecord final : Resp {
  BasicResp basic;
  int64_t BytesTransferred = 0;

  std::string GetError() const override { return basic.Error; }
  std::string GetMessage() const override { return basic.Message; }
  std::string Encode() const override {
    nlohmann::ordered_json out = nlohmann::ordered_json::parse(basic.Encode());
    if (BytesTransferred != 0) out["bytes_transferred"] = BytesTransferred;
    return out.dump();
  }
  commons::Status Merge(const nlohmann::json& value) override {
    if (auto s = basic.Merge(value); !s) return s;
    if (value.is_object() && value.contains("bytes_transferred")) {
      const auto& n = value["bytes_transferred"];
      if (!n.is_number_integer()) return commons::Unexpected(commons::Errorf("bad count"));
      BytesTransferred = n.get<int64_t>();
    }
    return {};
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::SetServiceLogger(logger_); }
  void TearDown() override { log::SetServiceLogger(previous_); }

  // Error lines that start with `prefix`.
  std::vector<std::string> ErrorLines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : logger_->Lines()) {
      if (line.level == Level::kError && line.text.rfind(prefix, 0) == 0) out.push_back(line.text);
    }
    return out;
  }

  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  commons::log::LoggerPtr previous_;
};

// ---- Records ----

TEST_F(StreamTest, BasicRespEncodesCompactInDeclaredOrder) {
  struct Case {
    std::string error, message, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "", "{}"},
           {"", "Successfully stored file", R"({"message":"Successfully stored file"})"},
           {"Failed to assemble file", "", R"({"error":"Failed to assemble file"})"},
           {"e \"q\"", "m", R"({"error":"e \"q\"","message":"m"})"},
       }) {
    BasicResp r;
    r.Error = c.error;
    r.Message = c.message;
    EXPECT_EQ(r.Encode(), c.want);
  }
}

TEST_F(StreamTest, BasicRespMergeOverwritesOnlyPresentFields) {
  BasicResp r;
  r.Error = "old error";
  r.Message = "old message";
  ASSERT_TRUE(r.Merge(nlohmann::json::parse(R"({"Message":"new","error":null,"x":[1]})")));
  EXPECT_EQ(r.Error, "old error");
  EXPECT_EQ(r.Message, "new");
  ASSERT_TRUE(r.Merge(nlohmann::json(nullptr)));
  EXPECT_EQ(r.Message, "new");

  for (const char* bad : {R"({"error":5})", R"({"message":{}})", "[1]", R"("text")", "7"}) {
    EXPECT_FALSE(r.Merge(nlohmann::json::parse(bad))) << bad;
  }
}

// ---- Writing side ----

TEST_F(StreamTest, KeepAliveCommitsHeadersAtFirstTickAndWritesNoBodyBytes) {
  platform::http::ResponseRecorder w;
  Ticker ticker;
  ChunkEncondingHandlerImpl h(1, w, ticker.Func());
  h.KeepAlive();

  ASSERT_TRUE(ticker.WaitSleeps(1));
  EXPECT_TRUE(w.HeaderCommitted());
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Flushes(), 1);
  EXPECT_EQ(w.Body(), "");

  ticker.Tick();
  ASSERT_TRUE(ticker.WaitSleeps(2));
  ticker.Tick();
  ASSERT_TRUE(ticker.WaitSleeps(3));
  EXPECT_EQ(w.Flushes(), 3);
  EXPECT_EQ(w.Body(), "");
  for (auto d : ticker.Durations()) EXPECT_EQ(d, 1s);

  BasicResp done;
  done.Message = "Successfully stored file";
  h.WriteResponse(done);
  EXPECT_EQ(w.Body(), R"({"message":"Successfully stored file"})");
  EXPECT_EQ(ticker.Durations().size(), 3u);  // the sleeping task woke on done and wrote nothing
}

TEST_F(StreamTest, ProgressRecordsCarryTheRunningSumThenTheFinalRecordEndsTheBody) {
  platform::http::ResponseRecorder w;
  Ticker ticker;
  ChunkEncondingHandlerImpl h(3, w, ticker.Func());
  h.KeepProgress();

  ASSERT_TRUE(ticker.WaitSleeps(1));
  EXPECT_EQ(w.Body(), "{\"bytes_transferred\": 0}\r\n");

  ASSERT_TRUE(h.Progress().Send(commons::Context::Background(), 1000000));
  ASSERT_TRUE(h.Progress().Send(commons::Context::Background(), 48576));
  ASSERT_TRUE(Eventually([&] { return h.TotalBytesTransferred() == 1048576; }));
  ticker.Tick();
  ASSERT_TRUE(ticker.WaitSleeps(2));
  EXPECT_EQ(w.Body(),
            "{\"bytes_transferred\": 0}\r\n"
            "{\"bytes_transferred\": 1048576}\r\n");

  // Counts still queued when the work ends are summed before WriteResponse returns.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(h.Progress().Send(commons::Context::Background(), 2));
  }
  ProgressRecord final;
  final.basic.Message = "OK";
  final.BytesTransferred = 1049576;
  h.WriteResponse(final);
  EXPECT_EQ(h.TotalBytesTransferred(), 1049576);
  EXPECT_EQ(w.Body(),
            "{\"bytes_transferred\": 0}\r\n"
            "{\"bytes_transferred\": 1048576}\r\n"
            R"({"message":"OK","bytes_transferred":1049576})");
  for (auto d : ticker.Durations()) EXPECT_EQ(d, 3s);

  // Nothing follows the final record: no more ticks, no second final record, no more counts.
  std::string body = w.Body();
  ticker.Tick();
  h.WriteResponse(final);
  EXPECT_EQ(w.Body(), body);
  EXPECT_FALSE(h.Progress().Send(commons::Context::Background(), 1));
}

TEST_F(StreamTest, WriteResponseWakesTasksFromARealSleep) {
  // An hour-long interval: WriteResponse returns only because done ends the sleep.
  platform::http::ResponseRecorder w;
  ChunkEncondingHandlerImpl h(3600, w);
  h.KeepProgress();
  ASSERT_TRUE(Eventually([&] { return w.Flushes() == 1; }));
  BasicResp r;
  r.Error = "Failed to assemble file";
  h.WriteResponse(r);
  EXPECT_EQ(w.Body(), "{\"bytes_transferred\": 0}\r\n{\"error\":\"Failed to assemble file\"}");
}

TEST_F(StreamTest, DestructorEndsTasksWithoutAFinalRecord) {
  platform::http::ResponseRecorder w;
  Ticker ticker;
  {
    ChunkEncondingHandlerImpl h(1, w, ticker.Func());
    h.KeepAlive();
    ASSERT_TRUE(ticker.WaitSleeps(1));
  }
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Flushes(), 1);
}

TEST_F(StreamTest, AFailedPeriodicWriteLogsOnceAndTheWorkGoesOn) {
  struct Case {
    std::function<void(ChunkEncondingHandlerImpl&)> start;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {[](ChunkEncondingHandlerImpl& h) { h.KeepAlive(); },
            "can't send keep alive message, exiting now: "},
           {[](ChunkEncondingHandlerImpl& h) { h.KeepProgress(); },
            "can't send progress message, exiting now: "},
       }) {
    SCOPED_TRACE(c.message);
    logger_ = std::make_shared<CapturingLogger>();
    log::SetServiceLogger(logger_);
    FlakyWriter w;
    Ticker ticker;
    ChunkEncondingHandlerImpl h(1, w, ticker.Func());
    c.start(h);
    ASSERT_TRUE(ticker.WaitSleeps(1));

    w.broken = true;  // the client hangs up
    ticker.Tick();
    ASSERT_TRUE(Eventually([&] { return !ErrorLines(c.message).empty(); }));
    ticker.Tick();
    ticker.Tick();

    // The work still posts its counts and ends; the final write fails silently.
    ASSERT_TRUE(h.Progress().Send(commons::Context::Background(), 42));
    BasicResp r;
    r.Message = "OK";
    h.WriteResponse(r);

    EXPECT_EQ(ErrorLines(c.message),
              std::vector<std::string>{c.message + "write tcp: broken pipe"});
    EXPECT_EQ(ticker.Durations().size(), 1u);  // the failed task ended instead of sleeping
  }
}

TEST_F(StreamTest, AFaultInATaskIsCaughtAndTheHandlerStillFinishes) {
  FlakyWriter w;
  w.throwOnce = true;
  Ticker ticker;
  ChunkEncondingHandlerImpl h(1, w, ticker.Func());
  h.KeepAlive();
  ASSERT_TRUE(Eventually([&] { return !ErrorLines("Recovered from: ").empty(); }));
  BasicResp r;
  r.Message = "OK";
  h.WriteResponse(r);
  EXPECT_EQ(ErrorLines("Recovered from: "),
            std::vector<std::string>{"Recovered from: writer exploded"});
  EXPECT_EQ(w.Body(), R"({"message":"OK"})");
}

TEST_F(StreamTest, WhatTheWriterSendsTheReaderDecodes) {
  platform::http::ResponseRecorder w;
  Ticker ticker;
  {
    ChunkEncondingHandlerImpl h(3, w, ticker.Func());
    h.KeepProgress();
    ASSERT_TRUE(ticker.WaitSleeps(1));
    ASSERT_TRUE(h.Progress().Send(commons::Context::Background(), 7));
    ASSERT_TRUE(Eventually([&] { return h.TotalBytesTransferred() == 7; }));
    ticker.Tick();
    ASSERT_TRUE(ticker.WaitSleeps(2));
    BasicResp r;
    r.Message = "Successfully stored file";
    h.WriteResponse(r);
  }
  ProgressRecord got;
  ChunkedReader body(w.Body(), 5);
  ASSERT_TRUE(ReadChunkedStream(body, got));
  EXPECT_EQ(got.GetMessage(), "Successfully stored file");
  EXPECT_EQ(got.GetError(), "");
  EXPECT_EQ(got.BytesTransferred, 7);
}

// ---- Reading side ----

TEST_F(StreamTest, ReadsProgressRecordsThenTheFinalRecordIntoOneRecord) {
  const std::string stream =
      "{\"bytes_transferred\": 0}\r\n"
      "{\"bytes_transferred\": 524288}\r\n"
      "{\"bytes_transferred\": 1000000}\r\n"
      R"({"message":"OK","bytes_transferred":1048576})";
  // Read sizes that cut records, CR LF pairs and the 4,096-byte buffer in every way.
  for (size_t step : {1, 2, 7, 26, 4096, 100000}) {
    SCOPED_TRACE(step);
    ProgressRecord got;
    ChunkedReader body(stream, step);
    ASSERT_TRUE(ReadChunkedStream(body, got));
    EXPECT_EQ(got.GetMessage(), "OK");
    EXPECT_EQ(got.GetError(), "");
    EXPECT_EQ(got.BytesTransferred, 1048576);
  }
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(StreamTest, ALineLongerThanTheBufferDecodesWhole) {
  std::string message(9986, 'x');
  message[0] = 'a';
  message[4095] = 'b';  // around the buffer's edge
  message[4096] = 'c';
  message.back() = 'z';
  std::string line = R"({"message":")" + message + "\"}";
  ASSERT_EQ(line.size(), 10000u);
  for (size_t step : {4096, 100000}) {
    BasicResp got;
    ChunkedReader body("{\"bytes_transferred\": 1}\r\n" + line + "\r\n", step);
    ASSERT_TRUE(ReadChunkedStream(body, got));
    EXPECT_EQ(got.Message, message);
  }
}

TEST_F(StreamTest, EmptyAndBlankStreamsEndCleanlyAndChangeNothing) {
  for (const char* text : {"", "\r\n", " \n\r\n\t"}) {
    ProgressRecord got;
    ChunkedReader body(text, 3);
    EXPECT_TRUE(ReadChunkedStream(body, got)) << text;
    EXPECT_EQ(got.Encode(), "{}");
  }
  EXPECT_TRUE(logger_->Lines().empty());
}

TEST_F(StreamTest, RecordsWithoutLineEndsAndLeniencies) {
  // Values may follow each other directly; keys match without regard to case; unknown keys and
  // nulls change nothing.
  BasicResp got;
  ChunkedReader body(
      R"({"bytes_transferred": 3}{"MESSAGE":"m","extra":{"a":[1,2]}} null {"error":null})", 4);
  ASSERT_TRUE(ReadChunkedStream(body, got));
  EXPECT_EQ(got.Message, "m");
  EXPECT_EQ(got.Error, "");
}

TEST_F(StreamTest, BrokenStreamsGiveDecodeOrReadErrors) {
  const commons::Error reset = commons::Errorf("read tcp: connection reset by peer");
  struct Case {
    std::string name;
    std::string text;
    bool failAtEnd;
    bool wantReadError;  // else a decode error
    int64_t wantBytes;   // what the records before the break left
  };
  for (const auto& c : std::vector<Case>{
           {"not JSON", "hello world\r\n", false, false, 0},
           {"garbage after a record", "{\"bytes_transferred\": 4}\r\n}{\r\n", false, false, 4},
           {"cut inside a record", "{\"bytes_transferred\": 4}\r\n{\"message\":\"O", false, false,
            4},
           {"wrong field type", "{\"message\":5}", false, false, 0},
           {"read error between records", "{\"bytes_transferred\": 4}\r\n", true, true, 4},
           {"read error at once", "", true, true, 0},
           {"read error inside a record", "{\"bytes_transferred\": 4}\r\n{\"mes", true, false, 4},
       }) {
    SCOPED_TRACE(c.name);
    logger_ = std::make_shared<CapturingLogger>();
    log::SetServiceLogger(logger_);
    ProgressRecord got;
    ChunkedReader body(c.text, 3);
    if (c.failAtEnd) body.FailAtEnd(reset);
    auto s = ReadChunkedStream(body, got);
    ASSERT_FALSE(s);
    EXPECT_EQ(got.BytesTransferred, c.wantBytes);
    auto decodeLines = ErrorLines("Client decode line failed with error: ");
    auto readLines = ErrorLines("Client read line failed with error: ");
    if (c.wantReadError) {
      EXPECT_EQ(s.error().message(), reset.message());
      EXPECT_TRUE(decodeLines.empty());
    } else {
      EXPECT_NE(s.error().message(), reset.message());
      EXPECT_EQ(decodeLines, std::vector<std::string>{"Client decode line failed with error: " +
                                                      s.error().message()});
    }
    if (c.failAtEnd) {
      EXPECT_EQ(readLines,
                std::vector<std::string>{"Client read line failed with error: " + reset.message()});
    } else {
      EXPECT_TRUE(readLines.empty());
    }
  }
}

}  // namespace
}  // namespace ferrant::transfer
