#include "p2p/client/storage/file/checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"

namespace p2p::client::storage::file {

namespace {

using common::pieces::kPieceSize;
using commons::osutil::UniqueFd;

// SHA-256 and CRC-32 take the piece in slices of this size, each while it is still in the CPU's
// cache, instead of two passes over 2 MiB.
constexpr size_t kHashSlice = 256 * 1024;

commons::Result<UniqueFd> OpenForPieces(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  const commons::Error cause = commons::osutil::SysError("open", path, err);
  // The cause stays text only; a missing file still says so through the kind.
  const commons::ErrorKind& kind =
      err == ENOENT ? commons::kinds::kNotFound : commons::kinds::kUnknown;
  return commons::Unexpected(commons::Errorf(kind, "failed to open file: %+v", cause));
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

commons::Error DigestError(std::string_view what) {
  return commons::Error(commons::kinds::kInternal, commons::Sprintf("sha256 %s failed", what));
}

}  // namespace

commons::Status DoOnFullFileInOrder(const commons::Context& ctx, const std::string& path,
                                    const PieceViewFunc& fn) {
  auto fd = OpenForPieces(path);
  if (!fd) return commons::Unexpected(fd.error());
  std::unique_ptr<char[]> buffer(new char[kPieceSize]);
  const std::span<char> buf(buffer.get(), static_cast<size_t>(kPieceSize));
  for (int index = 0;; ++index) {
    auto n = commons::io::ReadFullAt(fd->get(), buf, int64_t{index} * kPieceSize, path);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    if (auto st = fn(ctx, buf.first(*n), index); !st) return st;
    if (*n < buf.size()) break;
  }
  return {};
}

commons::Result<FileChecksums> CalcChecksums(const commons::Context& ctx, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return commons::Unexpected(DigestError("init"));
  }
  FileChecksums sums;
  auto st = DoOnFullFileInOrder(
      ctx, path,
      [&](const commons::Context&, std::span<const char> piece, int index) -> commons::Status {
        uint32_t crc = 0;
        for (size_t at = 0; at < piece.size(); at += kHashSlice) {
          const auto slice = piece.subspan(at, std::min(kHashSlice, piece.size() - at));
          if (EVP_DigestUpdate(digest.get(), slice.data(), slice.size()) != 1) {
            return commons::Unexpected(DigestError("update"));
          }
          crc = common::pieces::CalcCrc32(crc, slice);
        }
        sums.Pieces[index] = common::pieces::MetaPiece{common::pieces::Crc32Bytes(crc),
                                                       static_cast<int64_t>(piece.size())};
        sums.Size += static_cast<int64_t>(piece.size());
        return {};
      });
  if (!st) return commons::Unexpected(st.error());
  sums.Checksum.resize(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(digest.get(), sums.Checksum.data(), &len) != 1) {
    return commons::Unexpected(DigestError("final"));
  }
  sums.Checksum.resize(len);
  return sums;
}

commons::Status StreamFileInPieces(const commons::Context& ctx, const std::string& path,
                                   int64_t count, const PieceFunc& fn) {
  auto fd = OpenForPieces(path);
  if (!fd) return commons::Unexpected(fd.error());
  for (int64_t index = 0; index < count; ++index) {
    // A buffer per piece: the receiver queues pieces for clients.
    std::string piece(static_cast<size_t>(kPieceSize), '\0');
    auto n = commons::io::ReadFullAt(fd->get(), piece, index * kPieceSize, path);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    const bool last = *n < piece.size();
    piece.resize(*n);
    if (auto st = fn(ctx, std::move(piece), static_cast<int>(index)); !st) return st;
    if (last) break;
  }
  return {};
}

}  // namespace p2p::client::storage::file
