#include "tarvoskit/fanout/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tarvoskit::fanout {

commons::Error ClosedPipeError() {
  return commons::Error(kClosedPipe, "io: read/write on closed pipe");
}

namespace internal {

struct PipeState {
  std::mutex mu;
  std::condition_variable data_ready;  // a write arrived, or the writer closed
  std::condition_variable data_taken;  // the write was taken whole, or the reader closed
  const char* data = nullptr;          // what the waiting Write has left, borrowed from it
  size_t remaining = 0;
  bool read_closed = false;
  bool write_closed = false;
  std::optional<commons::Error> write_err;
};

}  // namespace internal

PipeReader::~PipeReader() { Close(); }

commons::Result<size_t> PipeReader::Read(std::span<char> buf) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.read_closed) return commons::Unexpected(ClosedPipeError());
  if (buf.empty()) return 0;
  s.data_ready.wait(lock, [&] { return s.remaining > 0 || s.write_closed; });
  if (s.remaining == 0) {
    if (s.write_err) return commons::Unexpected(*s.write_err);
    return 0;
  }
  size_t n = std::min(buf.size(), s.remaining);
  std::copy_n(s.data, n, buf.data());
  s.data += n;
  s.remaining -= n;
  // The writer sleeps until the whole write is taken, so one wake-up per write is enough.
  if (s.remaining == 0) s.data_taken.notify_one();
  return n;
}

void PipeReader::Close() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.read_closed = true;
  }
  s.data_taken.notify_all();
}

PipeWriter::~PipeWriter() { Close(); }

commons::Status PipeWriter::Write(std::span<const char> data) {
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.read_closed || s.write_closed) return commons::Unexpected(ClosedPipeError());
  if (data.empty()) return {};
  s.data = data.data();
  s.remaining = data.size();
  s.data_ready.notify_all();
  s.data_taken.wait(lock, [&] { return s.remaining == 0 || s.read_closed; });
  bool taken = s.remaining == 0;
  s.data = nullptr;
  s.remaining = 0;
  if (!taken) return commons::Unexpected(ClosedPipeError());
  return {};
}

void PipeWriter::Close() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.write_closed = true;
  }
  s.data_ready.notify_all();
}

void PipeWriter::CloseWithError(commons::Error err) {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.write_closed) return;
    s.write_closed = true;
    s.write_err = std::move(err);
  }
  s.data_ready.notify_all();
}

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe() {
  auto state = std::make_shared<internal::PipeState>();
  return {std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

}  // namespace tarvoskit::fanout
