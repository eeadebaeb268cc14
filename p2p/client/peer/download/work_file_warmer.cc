#include "p2p/client/peer/download/work_file_warmer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {

using common::pieces::kPieceSize;

namespace {

// The kernel's read-ahead makes the pages without copying them out: several times cheaper than a
// read into a buffer of ours. One call makes at most the device's read-ahead window, so the
// stretch goes in steps of the usual smallest window. Bytes made ready, a failed step leaving its
// pages to the writes.
int64_t MakePages(int fd, int64_t offset, int64_t length) {
  constexpr int64_t kStep = int64_t{128} << 10;
  int64_t made = 0;
  for (int64_t at = 0; at < length; at += kStep) {
    const int64_t n = std::min(kStep, length - at);
    if (::posix_fadvise(fd, offset + at, n, POSIX_FADV_WILLNEED) == 0) made += n;
  }
  return made;
}

}  // namespace

WorkFileWarmer::~WorkFileWarmer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& task : tasks_) task.join();
}

void WorkFileWarmer::Start(const std::string& path, int64_t size) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  if (size <= 0 || options_.tasks <= 0) return;
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  // Pages can only be made within the file's size, and unallocated stretches would be allocated
  // by the writes themselves.
  if (!fd || ::fallocate(fd.get(), 0, 0, size) != 0) return;
  fd_ = std::move(fd);
  size_ = size;
  for (int i = 0; i < options_.tasks; ++i) {
    try {
      tasks_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // fewer tasks, or none: the writes make the pages themselves
    }
  }
}

void WorkFileWarmer::Wrote(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    written_ += bytes;
  }
  cv_.notify_all();
}

int64_t WorkFileWarmer::Warmed() const {
  std::lock_guard lock(mu_);
  return warmed_;
}

int64_t WorkFileWarmer::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

void WorkFileWarmer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto flushDue = [this] {
      return !flushing_ && options_.flushEvery > 0 && written_ - flushed_ >= options_.flushEvery;
    };
    auto warmDue = [this] { return next_ < size_ && next_ < written_ + options_.ahead; };
    cv_.wait(lock, [&] { return stopping_ || flushDue() || warmDue(); });
    if (stopping_) return;
    if (flushDue()) {
      flushing_ = true;
      const int64_t upTo = written_;
      lock.unlock();
      // A failure leaves the work to the final check's sync, which reports it.
      (void)::fdatasync(fd_.get());
      lock.lock();
      flushing_ = false;
      flushed_ = upTo;
      ++flushes_;
      cv_.notify_all();
      continue;
    }
    if (!warmDue()) continue;
    const int64_t offset = next_;
    const int64_t length = std::min(kPieceSize, size_ - offset);
    next_ += length;
    lock.unlock();
    const int64_t n = MakePages(fd_.get(), offset, length);
    lock.lock();
    warmed_ += n;
  }
}

}  // namespace p2p::client::peer::download
