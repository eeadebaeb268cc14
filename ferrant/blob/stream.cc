#include "ferrant/blob/stream.h"

#include <algorithm>
#include <cstring>

namespace ferrant::blob {

commons::Error EOFError() { return commons::Error(kEOF, "EOF"); }

commons::Error UnexpectedEOFError() { return commons::Error(kUnexpectedEOF, "unexpected EOF"); }

BufferedReader::BufferedReader(commons::io::Reader& source, size_t size)
    : source_(source), buf_(std::max<size_t>(size, 16)) {}

commons::Result<std::span<const char>> BufferedReader::Fill() {
  if (begin_ < end_) return std::span<const char>(buf_.data() + begin_, end_ - begin_);
  if (err_) return commons::Unexpected(*err_);
  if (eof_) return std::span<const char>();
  begin_ = end_ = 0;
  auto n = source_.Read(buf_);
  if (!n) {
    err_ = n.error();
    return commons::Unexpected(*err_);
  }
  if (*n == 0) {
    eof_ = true;
    return std::span<const char>();
  }
  end_ = *n;
  return std::span<const char>(buf_.data(), end_);
}

commons::Result<std::span<const char>> BufferedReader::FillMore() {
  if (begin_ == end_) return Fill();
  if (err_) return commons::Unexpected(*err_);
  if (!eof_) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ < buf_.size()) {
      auto n = source_.Read(std::span<char>(buf_).subspan(end_));
      if (!n) {
        err_ = n.error();
        return commons::Unexpected(*err_);
      }
      if (*n == 0) eof_ = true;
      end_ += *n;
    }
  }
  return std::span<const char>(buf_.data() + begin_, end_ - begin_);
}

void BufferedReader::Consume(size_t n) { begin_ += std::min(n, end_ - begin_); }

void BufferedReader::Reset() {
  begin_ = end_ = 0;
  eof_ = false;
  err_.reset();
}

commons::Result<size_t> BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (begin_ == end_ && buf.size() >= buf_.size() && !eof_ && !err_) {
    auto n = source_.Read(buf);
    if (!n) {
      err_ = n.error();
      return commons::Unexpected(*err_);
    }
    if (*n == 0) eof_ = true;
    return *n;
  }
  auto avail = Fill();
  if (!avail) return commons::Unexpected(avail.error());
  size_t n = std::min(buf.size(), avail->size());
  std::memcpy(buf.data(), avail->data(), n);
  Consume(n);
  return n;
}

BufferedReader& Buffered(commons::io::Reader& stream, std::unique_ptr<BufferedReader>& holder,
                         size_t size) {
  if (auto* b = dynamic_cast<BufferedReader*>(&stream); b != nullptr && b->BufferSize() >= size) {
    return *b;
  }
  holder = std::make_unique<BufferedReader>(stream, size);
  return *holder;
}

commons::Status ReadFullHashed(BufferedReader& r, commons::crypto::primitives::Sha256& digest,
                               std::span<char> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    auto avail = r.Fill();
    if (!avail) return commons::Unexpected(avail.error());
    if (avail->empty()) {
      return commons::Unexpected(filled == 0 ? EOFError() : UnexpectedEOFError());
    }
    size_t n = std::min(out.size() - filled, avail->size());
    std::memcpy(out.data() + filled, avail->data(), n);
    digest.Update(avail->first(n));
    r.Consume(n);
    filled += n;
  }
  return {};
}

commons::Status CopyNHashed(BufferedReader& r, commons::crypto::primitives::Sha256& digest,
                            int64_t n) {
  while (n > 0) {
    auto avail = r.Fill();
    if (!avail) return commons::Unexpected(avail.error());
    if (avail->empty()) return commons::Unexpected(EOFError());
    size_t take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(avail->size())));
    digest.Update(avail->first(take));
    r.Consume(take);
    n -= static_cast<int64_t>(take);
  }
  return {};
}

commons::Result<int64_t> CopyAllHashed(BufferedReader& r,
                                       commons::crypto::primitives::Sha256& digest) {
  int64_t total = 0;
  for (;;) {
    auto avail = r.Fill();
    if (!avail) return commons::Unexpected(avail.error());
    if (avail->empty()) return total;
    digest.Update(*avail);
    r.Consume(avail->size());
    total += static_cast<int64_t>(avail->size());
  }
}

}  // namespace ferrant::blob
