#pragma once

#include <memory>
#include <vector>

#include "tarvoskit/fanout/fanout.h"
#include "tarvoskit/fanout/pipe.h"

namespace tarvoskit::fanout {

class ReadAllReaderImpl : public ReadAllReader {
 public:
  ReadAllReaderImpl(commons::io::Reader& source, std::vector<ReadAllConsumerPtr> consumers);

  commons::Result<std::vector<std::any>> ReadAll() override;
  commons::io::Reader& GetReader(size_t pos) override;

 private:
  struct ReaderResult {
    std::any data;
    size_t pos;
  };

  // Reads the source and writes every chunk to every pipe; the first failure, if any.
  commons::Status Copy();

  commons::io::Reader& reader_;
  std::vector<ReadAllConsumerPtr> consumers_;
  std::vector<std::unique_ptr<PipeReader>> pipe_readers_;
  std::vector<std::unique_ptr<PipeWriter>> pipe_writers_;
  bool started_ = false;
};

}  // namespace tarvoskit::fanout
