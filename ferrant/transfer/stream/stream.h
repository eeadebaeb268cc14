// The streamed reply of a long-running route, and the reading side of it.
//
// Writing (one handler per request, owned by the route handler):
//   ChunkEncondingHandlerImpl stream(3, w);       // Interval in seconds
//   stream.KeepProgress();                        // or KeepAlive(), never both
//   ... work; stream.Progress().Send(ctx, n) for bytes done ...
//   stream.WriteResponse(record);                 // once, after the last count
//   return;                                       // the reply's terminating chunk follows
// Wire: keep-alive ticks write nothing and only flush (the status line and headers leave at the
// first tick, which KeepAlive and KeepProgress make before they return); a progress record is
// `{"bytes_transferred": N}` CR LF; the final record is compact JSON with no line end, the last
// bytes of the reply.
//
// Reading: ReadChunkedStream decodes every JSON value of a reply body, one after another, into
// the same record, each overwriting only the fields it carries.
//
// Thread safety: Progress() may be posted to from any thread; the other calls belong to the route
// handler's thread. WriteResponse returns only once the periodic tasks have ended, so nothing
// writes to the reply after the handler returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/channel.h"
#include "commons/base/context.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"
#include "commons/io/reader.h"
#include "platform/http/response_writer.h"

namespace ferrant::transfer {

// A final record.
class Resp {
 public:
  virtual ~Resp() = default;
  virtual std::string GetError() const = 0;
  virtual std::string GetMessage() const = 0;
  // Compact JSON, fields in declared order, empty ones left out.
  virtual std::string Encode() const = 0;
  // Overwrites the fields `value` carries (keys matched exactly, else without regard to case;
  // unknown keys and null values change nothing); an error when `value` is neither an object nor
  // null, or a field has the wrong type.
  virtual commons::Status Merge(const nlohmann::json& value) = 0;
};

// The blob upload route's final record: {"error":…} or {"message":…}.
struct BasicResp final : Resp {
  std::string Error;
  std::string Message;

  std::string GetError() const override { return Error; }
  std::string GetMessage() const override { return Message; }
  std::string Encode() const override;
  commons::Status Merge(const nlohmann::json& value) override;
};

// Writing side of one stream. Tasks run on threads of their own; each catches what escapes it.
class ChunkEncondingHandlerImpl {
 public:
  // Sleeps `d` or until `ctx` ends; tests inject one that returns at once or on their signal.
  using SleepFunc = std::function<void(const commons::Context& ctx, commons::Duration d)>;

  ChunkEncondingHandlerImpl(int intervalSecs, platform::http::ResponseWriter& writer,
                            SleepFunc sleep = nullptr);
  // Ends and joins the periodic tasks if WriteResponse was never called.
  ~ChunkEncondingHandlerImpl();
  ChunkEncondingHandlerImpl(const ChunkEncondingHandlerImpl&) = delete;
  ChunkEncondingHandlerImpl& operator=(const ChunkEncondingHandlerImpl&) = delete;

  void KeepAlive();
  void KeepProgress();
  // Counts of bytes done (capacity 1,000); closed by WriteResponse, after which posts fail.
  commons::Channel<int64_t>& Progress() { return progress_; }
  int64_t TotalBytesTransferred() const { return totalBytesTransferred_.load(); }

  // Ends the periodic writing and writes the final record (a failed write is ignored); only the
  // first call writes.
  void WriteResponse(const Resp& resp);

 private:
  struct State;
  // What a periodic task writes: nothing but a flush, or the running sum.
  enum class Beat { kKeepAlive, kProgress };
  void Start(std::function<void()> task);
  void StartBeats(Beat beat);
  // One write and flush; false (ending the task) after the final record or a failed write.
  bool WriteBeat(Beat beat);
  void BeatTask(Beat beat);
  void SumTask();
  // Raises `done` (waking the sleeping tasks), closes Progress and joins every task.
  void Stop();

  std::unique_ptr<State> state_;
  commons::Channel<int64_t> progress_;
  std::atomic<int64_t> totalBytesTransferred_{0};
};

// Reads `body` to its end into `resp`. Line ends are dropped and the rest is read as a run of JSON
// values, so a record longer than the 4,096-byte read buffer still decodes whole; memory stays
// at one record. A clean end (none or any number of records) is no error; a body that is not
// JSON, or that ends inside a record, is a decode error; a read failure between records is
// returned as such. Failures are logged ("Client decode line failed with error: ", "Client read
// line failed with error: ").
commons::Status ReadChunkedStream(commons::io::Reader& body, Resp& resp);

}  // namespace ferrant::transfer
