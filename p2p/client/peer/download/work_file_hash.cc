#include "p2p/client/peer/download/work_file_hash.h"

#include <algorithm>

#include "commons/crypto/primitives.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::client::peer::download {

using common::pieces::kPieceSize;

void WorkFileHasher::Held(int64_t piece, int64_t size) {
  if (piece < 0 || size <= 0 || size > kPieceSize) return;
  if (piece * kPieceSize >= prefix_) ahead_[piece] = size;
}

void WorkFileHasher::Written(int64_t piece, std::span<const char> bytes,
                             const commons::io::ReaderAt& file, int readBack) {
  if (broken_ || piece < 0) return;
  const int64_t offset = piece * kPieceSize;
  if (offset < prefix_) {
    // Rewritten inside what was hashed: the file may now hold other bytes.
    broken_ = true;
    ahead_.clear();
    return;
  }
  if (offset != prefix_ || prefix_ % kPieceSize != 0) {
    ahead_[piece] = static_cast<int64_t>(bytes.size());
    return;
  }
  ahead_.erase(piece);
  Extend(bytes);
  for (int i = 0; i < readBack && prefix_ % kPieceSize == 0; ++i) {
    auto next = ahead_.find(prefix_ / kPieceSize);
    if (next == ahead_.end()) return;
    std::span<char> into = Buffer().first(static_cast<size_t>(next->second));
    if (!ReadInto(file, prefix_, into)) return;
    ahead_.erase(next);
    Extend(into);
  }
}

void WorkFileHasher::Truncated(int64_t size) {
  if (size < prefix_) {
    broken_ = true;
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

}  // namespace p2p::client::peer::download
