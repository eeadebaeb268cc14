#include "ferrant/transfer/stream/stream.h"

#include <chrono>
#include <exception>
#include <istream>
#include <mutex>
#include <optional>
#include <span>
#include <streambuf>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "ferrant/log/logger.h"
#include "ferrant/utils/json_lenient.h"
#include "ferrant/utils/recover.h"

namespace ferrant::transfer {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

}  // namespace

std::string BasicResp::Encode() const {
  ordered_json out = ordered_json::object();
  if (!Error.empty()) out["error"] = Error;
  if (!Message.empty()) out["message"] = Message;
  return utils::DumpJson(out);
}

commons::Status BasicResp::Merge(const json& value) {
  if (value.is_null()) return {};
  if (auto s = utils::CheckJsonObject(value, "BasicResp"); !s) return s;
  if (auto s = utils::ReadJsonString(value, "error", "BasicResp.error", Error); !s) return s;
  return utils::ReadJsonString(value, "message", "BasicResp.message", Message);
}

struct ChunkEncondingHandlerImpl::State {
  State(int intervalSecs, platform::http::ResponseWriter& w, SleepFunc s)
      : interval(std::chrono::seconds(intervalSecs)), writer(w), sleep(std::move(s)) {
    auto [c, cancel] = commons::WithCancel(commons::Context::Background());
    ctx = std::move(c);
    raiseDone = std::move(cancel);
  }

  const commons::Duration interval;
  platform::http::ResponseWriter& writer;
  const SleepFunc sleep;
  // Ends with `done`, so a task asleep between ticks wakes at once.
  commons::Context ctx = commons::Context::Background();
  commons::CancelFunc raiseDone;

  // Serialises every write and flush on `writer`, and guards `done` and `finished`: a periodic
  // task tests `done` under it before it writes, so nothing overlaps or follows the final record.
  std::mutex mu;
  bool done = false;
  bool finished = false;  // the final record was written

  std::vector<std::thread> tasks;  // touched by the route handler's thread only
};

ChunkEncondingHandlerImpl::ChunkEncondingHandlerImpl(int intervalSecs,
                                                     platform::http::ResponseWriter& writer,
                                                     SleepFunc sleep)
    : state_(std::make_unique<State>(
          intervalSecs, writer,
          sleep ? std::move(sleep)
                : SleepFunc([](const commons::Context& ctx, commons::Duration d) {
                    (void)ctx.SleepFor(d);
                  }))),
      progress_(1000) {}

ChunkEncondingHandlerImpl::~ChunkEncondingHandlerImpl() { Stop(); }

void ChunkEncondingHandlerImpl::Start(std::function<void()> task) {
  state_->tasks.emplace_back(utils::Guarded(std::move(task)));
}

void ChunkEncondingHandlerImpl::KeepAlive() { StartBeats(Beat::kKeepAlive); }

void ChunkEncondingHandlerImpl::KeepProgress() {
  Start([this] { SumTask(); });
  StartBeats(Beat::kProgress);
}

// The first beat runs on the caller's thread, so the headers (and the first progress record)
// have left before the route's work can finish and write its final record.
void ChunkEncondingHandlerImpl::StartBeats(Beat beat) {
  bool goOn = false;
  utils::Guarded([&] { goOn = WriteBeat(beat); })();
  if (goOn) Start([this, beat] { BeatTask(beat); });
}

bool ChunkEncondingHandlerImpl::WriteBeat(Beat beat) {
  State& st = *state_;
  commons::Status s;
  {
    std::lock_guard lock(st.mu);
    if (st.done) return false;
    // A zero-byte write sends nothing, not even a chunk: the first flush commits the status
    // line and headers, later ones keep the connection busy without ending the body.
    s = st.writer.WriteChunk(
        beat == Beat::kProgress
            ? commons::Sprintf("{\"bytes_transferred\": %d}\r\n", totalBytesTransferred_.load())
            : std::string());
    if (s) s = st.writer.Flush();
  }
  if (!s) {
    log::Errorf("can't send %s message, exiting now: %v",
                beat == Beat::kProgress ? "progress" : "keep alive", s.error());
    return false;
  }
  return true;
}

void ChunkEncondingHandlerImpl::BeatTask(Beat beat) {
  State& st = *state_;
  do {
    st.sleep(st.ctx, st.interval);
  } while (WriteBeat(beat));
}

void ChunkEncondingHandlerImpl::SumTask() {
  while (true) {
    auto n = progress_.Recv(commons::Context::Background());
    if (!n) return;  // closed and drained
    totalBytesTransferred_.fetch_add(*n);
  }
}

void ChunkEncondingHandlerImpl::WriteResponse(const Resp& resp) {
  State& st = *state_;
  std::string bytes;
  try {
    bytes = resp.Encode();
  } catch (const std::exception& e) {
    log::Errorf("Server marshal response failed with error: %s", e.what());
    bytes = std::string("error during sending response: ") + e.what();
  } catch (...) {
    log::Errorf("Server marshal response failed with error: %s", "unknown fault");
    bytes = "error during sending response: unknown fault";
  }
  {
    std::lock_guard lock(st.mu);
    st.done = true;
    progress_.Close();
    if (!st.finished) {
      st.finished = true;
      // The client may be gone; the work is done either way.
      if (st.writer.WriteChunk(bytes)) (void)st.writer.Flush();
    }
  }
  Stop();
}

void ChunkEncondingHandlerImpl::Stop() {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    st.done = true;
  }
  progress_.Close();
  st.raiseDone();
  for (auto& t : st.tasks) {
    if (t.joinable()) t.join();
  }
  st.tasks.clear();
}

namespace {

constexpr size_t kLineBufferSize = 4096;

bool IsJsonSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The body with its line ends ("\n" or "\r\n") taken out, as the JSON decoder sees it: records
// come one a line, and a line longer than the buffer simply continues in the next fill. A read
// failure is logged and kept; the decoder then sees the end of the stream.
class LineStreamBuf final : public std::streambuf {
 public:
  explicit LineStreamBuf(commons::io::Reader& body) : body_(body) {}

  const std::optional<commons::Error>& readError() const { return readError_; }
  // Starts the count of one record's bytes; past kMaxJsonBodySize the stream ends early.
  void StartRecord() { recordBytes_ = 0; }
  bool recordTooLong() const { return recordTooLong_; }

 protected:
  int_type underflow() override {
    while (gptr() == egptr()) {
      if (ended_) return traits_type::eof();
      Fill();
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  void Fill() {
    size_t out = 0;
    if (recordBytes_ > utils::kMaxJsonBodySize) {
      // A peer must not fill the memory with one endless record.
      recordTooLong_ = true;
      ended_ = true;
      setg(line_, line_, line_);
      return;
    }
    auto n = body_.Read(std::span<char>(raw_, kLineBufferSize));
    if (!n || *n == 0) {
      if (!n) {
        log::Errorf("Client read line failed with error: %v", n.error());
        readError_ = n.error();
      }
      ended_ = true;
      if (pendingCr_) line_[out++] = '\r';  // a lone CR at the end is data
      pendingCr_ = false;
      setg(line_, line_, line_ + out);
      return;
    }
    for (size_t i = 0; i < *n; ++i) {
      char c = raw_[i];
      if (pendingCr_) {
        pendingCr_ = false;
        if (c == '\n') continue;
        line_[out++] = '\r';
      }
      if (c == '\r') {
        pendingCr_ = true;  // a CR LF may straddle two reads
      } else if (c != '\n') {
        line_[out++] = c;
      }
    }
    recordBytes_ += out;
    setg(line_, line_, line_ + out);
  }

  commons::io::Reader& body_;
  char raw_[kLineBufferSize];
  char line_[kLineBufferSize + 1];  // room for a CR held back from the previous read
  bool pendingCr_ = false;
  bool ended_ = false;
  size_t recordBytes_ = 0;
  bool recordTooLong_ = false;
  std::optional<commons::Error> readError_;
};

commons::Status DecodeFailed(commons::Error err) {
  log::Errorf("Client decode line failed with error: %v", err);
  return commons::Unexpected(std::move(err));
}

}  // namespace

commons::Status ReadChunkedStream(commons::io::Reader& body, Resp& resp) {
  LineStreamBuf buf(body);
  std::istream in(&buf);
  while (true) {
    int c = buf.sgetc();
    while (c != std::char_traits<char>::eof() && IsJsonSpace(c)) c = buf.snextc();
    if (c == std::char_traits<char>::eof()) {
      if (buf.readError()) return commons::Unexpected(*buf.readError());
      return {};
    }
    buf.StartRecord();
    auto value = utils::ReadJsonValue(in);
    if (!value && buf.recordTooLong()) {
      return DecodeFailed(commons::Errorf(commons::kinds::kInvalidArgument,
                                          "record longer than %d bytes", utils::kMaxJsonBodySize));
    }
    if (!value) return DecodeFailed(value.error());
    if (auto s = resp.Merge(*value); !s) return DecodeFailed(s.error());
  }
}

}  // namespace ferrant::transfer
