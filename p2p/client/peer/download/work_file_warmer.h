// Makes the page cache of a work file ahead of the splicer's writes, on tasks of its own. Where
// the first touch of memory is dear (virtual machines that hand freed memory back to their host
// pay a fault on the host for every new page), a 2 MiB write into new pages costs several
// milliseconds; made ahead and on several tasks, that cost leaves the piece path, which then only
// copies into pages that exist.
//
// The file is first allocated to its full size (which also reserves its disk space); pages are
// then made in file order, at most `ahead` bytes beyond what was written, so that a large file
// never fills memory with pages that wait for their pieces. Behind the writes the same tasks flush
// the file every `flushEvery` bytes written, whatever the batches, so that the final check's sync
// finds little left to write: a batch of a few pieces never writes enough for its own flush.
//
//   WorkFileWarmer warmer;                 // one per download
//   warmer.Start(path, size);              // at every batch; only the first call counts
//   warmer.Wrote(n);                       // after each piece written
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commons/utils/osutil/fd.h"

namespace p2p::client::peer::download {

class WorkFileWarmer {
 public:
  struct Options {
    int tasks = 2;
    int64_t ahead = int64_t{256} << 20;
    int64_t flushEvery = int64_t{64} << 20;
  };
  WorkFileWarmer() : WorkFileWarmer(Options{}) {}
  explicit WorkFileWarmer(Options options) : options_(options) {}
  // Stops the tasks; a stretch in the making ends first.
  ~WorkFileWarmer();
  WorkFileWarmer(const WorkFileWarmer&) = delete;
  WorkFileWarmer& operator=(const WorkFileWarmer&) = delete;

  // Warms the file at `path`, which exists, of `size` bytes. Only the first call does anything;
  // a file that cannot be opened or allocated is left alone.
  void Start(const std::string& path, int64_t size);
  // `bytes` more of the file were written.
  void Wrote(int64_t bytes);

  // Bytes warmed so far, and flushes done, for tests.
  int64_t Warmed() const;
  int64_t Flushes() const;

 private:
  void Run();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  int64_t size_ = 0;
  int64_t written_ = 0;
  int64_t next_ = 0;     // the start of the next stretch to take
  int64_t warmed_ = 0;   // bytes of the stretches made
  int64_t flushed_ = 0;  // bytes written before the last flush began
  bool flushing_ = false;
  int64_t flushes_ = 0;
  commons::osutil::UniqueFd fd_;
  std::vector<std::thread> tasks_;
};

}  // namespace p2p::client::peer::download
