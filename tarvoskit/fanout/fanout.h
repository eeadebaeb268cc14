// ReadAllReader lets several consumers each read one whole byte stream while the stream itself is
// read only once.
//
// A copier task reads the source in chunks of kChunkSize and writes each chunk to every consumer,
// in consumer order, through a synchronous pipe of the consumer's own; each consumer runs on a
// task of its own and reads its pipe, normally to the end. The copier reads one chunk ahead of the
// one the pipes hand out, so it holds two chunks; nothing else is buffered and the slowest
// consumer paces the copy. A consumer that reads in large pieces (a chunk or so) lets the copier
// move on while it works on what it took, so the consumers' work overlaps.
//
// ReadAll returns one result per consumer, in consumer order, or an error:
// - a consumer that fails: its error is returned, wrapped with a stack trace as detail (same
//   kind and text, the original as cause); when several fail, the last one collected wins;
// - otherwise, when reading the source or writing a pipe failed (a consumer that returned before
//   the end of its stream closes its pipe, so the next write to it fails):
//   "fanout multiwriter error: %v " (the blank is part of the text), wrapping the cause;
// - never a partial result list.
// Every task has ended before ReadAll returns. The caller owns the source and must keep it, and the
// consumers, alive until ReadAll has returned; a ReadAllReader serves one ReadAll.
// A consumer that throws is treated as a consumer that failed with ErrorFromCurrentException().
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "commons/base/error.h"
#include "commons/io/reader.h"

namespace tarvoskit::fanout {

inline constexpr size_t kChunkSize = size_t{1} << 20;

class ReadAllConsumer {
 public:
  virtual ~ReadAllConsumer() = default;
  // Reads `r`, normally to its end, and gives a result of any (copyable) type. Called on a task
  // of its own; returning early is allowed and stops the whole copy.
  virtual commons::Result<std::any> ReadAll(commons::io::Reader& r) = 0;
};

// Shared, so a list of consumers can be written as a braced list.
using ReadAllConsumerPtr = std::shared_ptr<ReadAllConsumer>;

// A plain function used as a consumer.
class ReadAllConsumerFunc : public ReadAllConsumer {
 public:
  using Fn = std::function<commons::Result<std::any>(commons::io::Reader&)>;
  explicit ReadAllConsumerFunc(Fn fn) : fn_(std::move(fn)) {}
  commons::Result<std::any> ReadAll(commons::io::Reader& r) override { return fn_(r); }

 private:
  Fn fn_;
};

inline ReadAllConsumerPtr ConsumerFunc(ReadAllConsumerFunc::Fn fn) {
  return std::make_shared<ReadAllConsumerFunc>(std::move(fn));
}

class ReadAllReader {
 public:
  virtual ~ReadAllReader() = default;

  // Runs the copy; see the file comment. Called once.
  virtual commons::Result<std::vector<std::any>> ReadAll() = 0;
  // The reading end of the pipe of the consumer at `pos` (what its ReadAll is given). A position
  // outside the list is a programming error and aborts.
  virtual commons::io::Reader& GetReader(size_t pos) = 0;
};

// Creates one pipe per consumer; starts nothing.
std::unique_ptr<ReadAllReader> NewReadAllReader(commons::io::Reader& source,
                                                std::vector<ReadAllConsumerPtr> consumers);

}  // namespace tarvoskit::fanout
