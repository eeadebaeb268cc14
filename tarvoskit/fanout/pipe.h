// A synchronous in-memory pipe: the writing end hands bytes straight to the reading end, with no
// buffer of its own.
// - Write waits until the reader has taken every byte (over as many Reads as that takes), so at
//   most one write is in flight and the writer may reuse its buffer as soon as Write returns.
// - Closing the writing end makes the reader see the end of the stream (or the given error) once
//   it has taken what was written.
// - Closing the reading end makes a waiting Write and every later Write fail at once with the
//   closed-pipe error; a later Read fails the same way.
// One task writes and one task reads; either end may be closed from any task, more than once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "commons/base/error.h"
#include "commons/io/reader.h"

namespace tarvoskit::fanout {

inline const commons::ErrorKind kClosedPipe{"closed pipe", commons::Code::kFailedPrecondition};

// "io: read/write on closed pipe", of kind kClosedPipe.
commons::Error ClosedPipeError();

namespace internal {
struct PipeState;
}  // namespace internal

class PipeReader : public commons::io::Reader {
 public:
  explicit PipeReader(std::shared_ptr<internal::PipeState> state) : state_(std::move(state)) {}
  ~PipeReader() override;  // closes the reading end

  commons::Result<size_t> Read(std::span<char> buf) override;
  void Close();

 private:
  std::shared_ptr<internal::PipeState> state_;
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<internal::PipeState> state) : state_(std::move(state)) {}
  ~PipeWriter();  // closes the writing end
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Waits until the reader has taken all of `data`; an empty write returns at once.
  commons::Status Write(std::span<const char> data);
  // The reader sees the end of the stream.
  void Close();
  // The reader's Reads fail with `err` instead; the first close wins.
  void CloseWithError(commons::Error err);

 private:
  std::shared_ptr<internal::PipeState> state_;
};

std::pair<std::unique_ptr<PipeReader>, std::unique_ptr<PipeWriter>> NewPipe();

}  // namespace tarvoskit::fanout
