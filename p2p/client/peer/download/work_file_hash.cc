#include "p2p/client/peer/download/work_file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "commons/crypto/primitives.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {

using common::pieces::kPieceSize;

void WorkFileHasher::Held(int64_t piece, int64_t size) {
  if (piece < 0 || size <= 0 || size > kPieceSize) return;
  if (piece * kPieceSize >= prefix_) ahead_[piece] = size;
}

void WorkFileHasher::Written(int64_t piece, int64_t size) {
  if (broken_ || piece < 0 || size <= 0 || size > kPieceSize) return;
  if (piece * kPieceSize < prefix_) {
    // Rewritten inside what was hashed: the file may now hold other bytes.
    broken_ = true;
    flowing_ = false;
    ahead_.clear();
    return;
  }
  ahead_[piece] = size;
  if (piece * kPieceSize == prefix_) flowing_ = true;
}

bool WorkFileHasher::ReadBackOne(const commons::io::ReaderAt& file) {
  if (!flowing_ || broken_ || prefix_ % kPieceSize != 0) return flowing_ = false;
  auto next = ahead_.find(prefix_ / kPieceSize);
  if (next == ahead_.end()) return flowing_ = false;
  std::span<char> into = Buffer().first(static_cast<size_t>(next->second));
  if (!ReadInto(file, prefix_, into)) return flowing_ = false;
  ahead_.erase(next);
  Extend(into);
  return true;
}

void WorkFileHasher::Truncated(int64_t size) {
  if (size < prefix_) {
    broken_ = true;
    flowing_ = false;
    ahead_.clear();
    return;
  }
  ahead_.erase(ahead_.lower_bound((size + kPieceSize - 1) / kPieceSize), ahead_.end());
}

commons::Result<WorkFileHasher::Sums> WorkFileHasher::Finish(const commons::io::ReaderAt& file) {
  if (broken_) {
    sha_.Reset();
    prefix_ = 0;
    broken_ = false;
  }
  ahead_.clear();
  std::span<char> buf = Buffer();
  for (;;) {
    auto n = file.ReadAt(buf, prefix_);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    Extend(buf.first(*n));
  }
  auto raw = commons::crypto::primitives::HexDecode(sha_.HexSum());
  if (!raw) return commons::Unexpected(raw.error());
  return Sums{std::vector<uint8_t>(raw->begin(), raw->end()), prefix_};
}

void WorkFileHasher::Extend(std::span<const char> bytes) {
  sha_.Update(bytes);
  prefix_ += static_cast<int64_t>(bytes.size());
}

bool WorkFileHasher::ReadInto(const commons::io::ReaderAt& file, int64_t offset,
                              std::span<char> into) {
  size_t done = 0;
  while (done < into.size()) {
    auto n = file.ReadAt(into.subspan(done), offset + static_cast<int64_t>(done));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

std::span<char> WorkFileHasher::Buffer() {
  if (!buffer_) buffer_.reset(new char[kPieceSize]);
  return {buffer_.get(), static_cast<size_t>(kPieceSize)};
}

WorkFileFollower::WorkFileFollower(const commons::io::PositionalFile& file, bool hash)
    : file_(file),
      hash_(hash),
      own_(std::make_unique<WorkFileHasher>()),
      hasher_(*own_),
      task_([this] { Run(); }) {}

WorkFileFollower::WorkFileFollower(const commons::io::PositionalFile& file, bool hash,
                                   WorkFileHasher& hasher)
    : file_(file), hash_(hash), hasher_(hasher), task_([this] { Run(); }) {}

WorkFileFollower::~WorkFileFollower() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  task_.join();
  if (!hash_) return;
  // Noting costs no read; a piece rewritten inside the prefix must still break it.
  for (const Step& step : queue_) {
    if (step.written) {
      hasher_.Written(step.piece, step.size);
    } else {
      hasher_.Held(step.piece, step.size);
    }
  }
}

void WorkFileFollower::Held(int64_t piece, int64_t size) { Queue({piece, size, false}); }

void WorkFileFollower::Written(int64_t piece, int64_t size) { Queue({piece, size, true}); }

void WorkFileFollower::Queue(Step step) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(step);
  }
  cv_.notify_all();
}

WorkFileHasher& WorkFileFollower::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return hasher_;
}

void WorkFileFollower::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const Step step = queue_.front();
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      if (step.written) {
        // The disk starts on the piece now instead of at the final sync (the download's
        // WorkFileWarmer flushes what it wrote); a failure only leaves the work to that sync.
        (void)::sync_file_range(file_.fd(), step.piece * kPieceSize, step.size,
                                SYNC_FILE_RANGE_WRITE);
        if (hash_) hasher_.Written(step.piece, step.size);
      } else if (hash_) {
        hasher_.Held(step.piece, step.size);
      }
      // One piece at a time, so that a stop need not wait for a long stretch of held pieces.
      for (;;) {
        {
          std::lock_guard stop(mu_);
          if (stopping_) break;
        }
        if (!hasher_.ReadBackOne(file_)) break;
      }
    } catch (const std::exception&) {
      // Only an allocation can fail here, before the prefix moves: the final check reads
      // whatever the prefix did not reach.
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty()) cv_.notify_all();
  }
}

WorkFileDigest::WorkFileDigest() : hasher_(std::make_unique<WorkFileHasher>()) {}

bool WorkFileDigest::Stamp::operator==(const Stamp& other) const {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return dev == other.dev && ino == other.ino && size == other.size && same(mtime, other.mtime) &&
         same(ctime, other.ctime);
}

std::optional<WorkFileDigest::Stamp> WorkFileDigest::StampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

WorkFileHasher& WorkFileDigest::Resume(int fd) {
  auto now = StampOf(fd);
  if (!left_ || !now || !(*left_ == *now)) hasher_ = std::make_unique<WorkFileHasher>();
  left_.reset();
  return *hasher_;
}

void WorkFileDigest::Leave(int fd) { left_ = StampOf(fd); }

}  // namespace p2p::client::peer::download
