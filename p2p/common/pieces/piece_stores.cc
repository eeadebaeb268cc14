#include "p2p/common/pieces/piece_stores.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"

namespace p2p::common::pieces {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Adds the MetaPiece of one piece and feeds the digest.
void AddPiece(FileInfo& info, EVP_MD_CTX* sha, int number, std::string_view piece) {
  EVP_DigestUpdate(sha, piece.data(), piece.size());
  info.Pieces[number] = NewMetaPiece(std::span<const char>(piece.data(), piece.size()));
}

std::vector<uint8_t> Finish(EVP_MD_CTX* sha) {
  std::vector<uint8_t> digest(32);
  unsigned int n = 0;
  EVP_DigestFinal_ex(sha, digest.data(), &n);
  return digest;
}

commons::Error Unknown(std::string_view name) { return commons::Errorf("no file named %s", name); }

// The bytes of the parts of `size`-byte content back to back; a part outside the content is an
// error.
commons::Result<size_t> CheckParts(std::span<const BlobPart> parts, int64_t size) {
  size_t total = 0;
  for (const BlobPart& p : parts) {
    if (p.Start < 0 || p.End < p.Start || p.End > size) {
      return commons::Unexpected(
          commons::Errorf("part %d-%d outside a file of %d bytes", p.Start, p.End, size));
    }
    total += static_cast<size_t>(p.End - p.Start);
  }
  return total;
}

}  // namespace

FileInfo InfoOf(std::string_view content) {
  FileInfo info;
  info.Size = static_cast<int64_t>(content.size());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  int number = 0;
  for (size_t at = 0; at < content.size(); at += static_cast<size_t>(kPieceSize)) {
    AddPiece(info, sha.get(), number++, content.substr(at, static_cast<size_t>(kPieceSize)));
  }
  info.Checksum = Finish(sha.get());
  return info;
}

void MemoryStore::Put(std::string name, std::string content) {
  FileInfo info = InfoOf(content);
  Put(std::move(name), std::move(content), std::move(info));
}

void MemoryStore::Put(std::string name, std::string content, FileInfo info) {
  std::lock_guard lock(mu_);
  files_[std::move(name)] = {std::make_shared<const std::string>(std::move(content)),
                             std::make_shared<const FileInfo>(std::move(info))};
}

commons::Result<FileInfoPtr> MemoryStore::FileInfoByFilename(const commons::Context&,
                                                             std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return commons::Unexpected(Unknown(name));
  return it->second.info;
}

commons::Result<std::string> MemoryStore::GetBinaryPartsByPathOrChecksum(
    const commons::Context&, std::span<const uint8_t>, std::string_view name,
    std::span<const BlobPart> parts) {
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard lock(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return commons::Unexpected(Unknown(name));
    content = it->second.content;
  }
  commons::Result<size_t> total = CheckParts(parts, static_cast<int64_t>(content->size()));
  if (!total) return commons::Unexpected(total.error());
  std::string out;
  out.reserve(*total);
  for (const BlobPart& p : parts) {
    out.append(*content, static_cast<size_t>(p.Start), static_cast<size_t>(p.End - p.Start));
  }
  return out;
}

commons::Result<std::shared_ptr<FileStore>> FileStore::Open(std::string name, std::string path) {
  commons::osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return commons::Unexpected(commons::osutil::SysError("open", path, errno));
  FileInfo info;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::string piece(static_cast<size_t>(kPieceSize), '\0');
  for (int number = 0;; ++number) {
    size_t got = 0;
    while (got < piece.size()) {
      auto n = commons::io::ReadSome(fd.get(),
                                     std::span<char>(piece.data() + got, piece.size() - got), path);
      if (!n) return commons::Unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) break;
    AddPiece(info, sha.get(), number, std::string_view(piece.data(), got));
    info.Size += static_cast<int64_t>(got);
    if (got < piece.size()) break;
  }
  info.Checksum = Finish(sha.get());
  return std::shared_ptr<FileStore>(new FileStore(
      std::move(name), std::move(fd), std::make_shared<const FileInfo>(std::move(info))));
}

commons::Result<FileInfoPtr> FileStore::FileInfoByFilename(const commons::Context&,
                                                           std::string_view name) {
  if (name != name_) return commons::Unexpected(Unknown(name));
  return info_;
}

commons::Result<std::string> FileStore::GetBinaryPartsByPathOrChecksum(
    const commons::Context&, std::span<const uint8_t>, std::string_view name,
    std::span<const BlobPart> parts) {
  if (name != name_) return commons::Unexpected(Unknown(name));
  commons::Result<size_t> total = CheckParts(parts, info_->Size);
  if (!total) return commons::Unexpected(total.error());
  std::string out(*total, '\0');
  size_t at = 0;
  for (const BlobPart& p : parts) {
    auto got = ReadAt(p, std::span<char>(out.data() + at, static_cast<size_t>(p.End - p.Start)));
    if (!got) return commons::Unexpected(got.error());
    at += *got;
  }
  out.resize(at);
  return out;
}

commons::Result<std::optional<size_t>> FileStore::ReadPartInto(const commons::Context&,
                                                               std::span<const uint8_t>,
                                                               std::string_view name,
                                                               const BlobPart& part,
                                                               std::span<char> out) {
  if (name != name_) return commons::Unexpected(Unknown(name));
  commons::Result<size_t> total = CheckParts(std::span<const BlobPart>(&part, 1), info_->Size);
  if (!total) return commons::Unexpected(total.error());
  if (*total > out.size()) {
    return commons::Unexpected(
        commons::Errorf("part of %d bytes does not fit %d bytes", *total, out.size()));
  }
  auto got = ReadAt(part, out.first(*total));
  if (!got) return commons::Unexpected(got.error());
  return std::optional<size_t>(*got);
}

commons::Result<size_t> FileStore::ReadAt(const BlobPart& part, std::span<char> out) const {
  size_t got = 0;
  while (got < out.size()) {  // one pread, more only when the kernel returns less
    auto n = commons::io::ReadSomeAt(fd_.get(), out.subspan(got),
                                     part.Start + static_cast<int64_t>(got), name_);
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace p2p::common::pieces
