// The SHA-256 and size of a work file that is filled piece by piece, computed mostly while the
// pieces arrive: the stretch from byte 0 up to the first gap (the prefix) is hashed by reading
// back each piece once the prefix reaches it, and the final check reads only what lies beyond the
// prefix. The result equals that of a full read of the file: a write inside the prefix or a cut
// below its end makes the final check start again from byte 0.
//
//   WorkFileHasher hasher;
//   hasher.Written(n, size);                  // after each piece written
//   while (hasher.ReadBackOne(file)) {}
//   auto sums = hasher.Finish(file);          // sums->Checksum (32 bytes), sums->Size
//
// WorkFileFollower runs a hasher on a task of its own, so that the piece path never waits for the
// hashing, and starts the write-back of every piece written, so that the final sync of the file
// finds little left to write:
//
//   WorkFileFollower follower(*file, /*hash=*/true);
//   follower.Written(n, size);                // after each piece written; never waits
//   auto sums = follower.Drain().Finish(*file);
//
// WorkFileDigest keeps a download's hasher from one batch to the next, so that a batch goes on
// from the prefix that the earlier ones hashed instead of from byte 0:
//
//   WorkFileDigest digest;                    // one per download
//   WorkFileFollower follower(*file, true, digest.Resume(file->fd()));
//   ...                                       // the batch; then the follower goes
//   digest.Leave(file->fd());
//
// Not thread-safe: one hasher belongs to one task; a follower is driven by the one task that
// writes the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "commons/base/error.h"
#include "commons/crypto/sha256.h"
#include "commons/io/file_at.h"
#include "commons/io/reader_at.h"

namespace p2p::client::peer::download {

class WorkFileHasher {
 public:
  struct Sums {
    std::vector<uint8_t> Checksum;  // raw SHA-256
    int64_t Size = 0;
  };

  // Piece `piece` of `size` bytes lies in the file already (an earlier batch wrote it).
  void Held(int64_t piece, int64_t size);
  // Piece `piece` of `size` bytes has just been written. One that lands where the prefix ends
  // lets the prefix flow on over the pieces noted beyond it, held ones too: held pieces alone
  // never start a read, so that a batch that does not reach the prefix reads nothing back.
  void Written(int64_t piece, int64_t size);
  // Reads back and hashes the next piece of a flowing prefix; false when there is none to read
  // (a failed read leaves the rest to Finish).
  bool ReadBackOne(const commons::io::ReaderAt& file);
  // The file was cut to `size` bytes.
  void Truncated(int64_t size);
  // Hashes the file from the end of the prefix to the end of the file. A read error is returned.
  commons::Result<Sums> Finish(const commons::io::ReaderAt& file);

  // Bytes hashed so far from byte 0.
  int64_t PrefixBytes() const { return broken_ ? 0 : prefix_; }

 private:
  void Extend(std::span<const char> bytes);
  // Whether `bytes` read from `file` at `offset` filled all of `into`.
  bool ReadInto(const commons::io::ReaderAt& file, int64_t offset, std::span<char> into);
  std::span<char> Buffer();

  commons::crypto::primitives::Sha256 sha_;
  int64_t prefix_ = 0;
  bool broken_ = false;
  bool flowing_ = false;              // the last piece written continued the prefix
  std::map<int64_t, int64_t> ahead_;  // pieces in the file beyond the prefix: index -> size
  std::unique_ptr<char[]> buffer_;
};

class WorkFileFollower {
 public:
  // `file` outlives the follower. Without `hash` only the write-back is started.
  WorkFileFollower(const commons::io::PositionalFile& file, bool hash);
  // The same over a hasher of the caller's, which outlives the follower.
  WorkFileFollower(const commons::io::PositionalFile& file, bool hash, WorkFileHasher& hasher);
  // Reads nothing more: what is still queued is only noted in the hasher, so that a hasher that
  // lives on knows of every piece written.
  ~WorkFileFollower();
  WorkFileFollower(const WorkFileFollower&) = delete;
  WorkFileFollower& operator=(const WorkFileFollower&) = delete;

  // As the hasher's Held and Written, queued.
  void Held(int64_t piece, int64_t size);
  void Written(int64_t piece, int64_t size);
  // Waits until everything queued is done. The hasher is then the caller's until the next Held
  // or Written.
  WorkFileHasher& Drain();

 private:
  struct Step {
    int64_t piece;
    int64_t size;
    bool written;  // false: held from an earlier batch
  };
  void Queue(Step step);
  void Run();

  const commons::io::PositionalFile& file_;
  const bool hash_;
  std::unique_ptr<WorkFileHasher> own_;
  WorkFileHasher& hasher_;  // touched by the task, or by the caller after Drain
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread task_;
};

class WorkFileDigest {
 public:
  WorkFileDigest();

  // The hasher for a batch over the open work file `fd`: the kept one when `fd` is the file it
  // was left on and nothing has changed the file since (same inode, size and times), else a
  // fresh one.
  WorkFileHasher& Resume(int fd);
  // The batch's follower is gone: notes the file as it stands now.
  void Leave(int fd);

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& other) const;
  };
  static std::optional<Stamp> StampOf(int fd);

  std::unique_ptr<WorkFileHasher> hasher_;
  std::optional<Stamp> left_;
};

}  // namespace p2p::client::peer::download
