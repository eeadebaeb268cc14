// Stores behind PieceRetrieverConsumer for tests and benchmarks: files held in memory by name,
// and one file on disk read with one pread per request (into the caller's buffer where it gives
// one).
//
//   auto store = std::make_shared<MemoryStore>();
//   store->Put("repo/a.bin", bytes);          // FileInfo: size, SHA-256, one MetaPiece a piece
//   auto disk = FileStore::Open("repo/big.bin", "/tmp/big.bin");
//
// Thread safety: both serve any number of calls at once; MemoryStore::Put may run beside them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/common/pieces/piece.h"

namespace p2p::common::pieces {

// The FileInfo of complete content: its size, its SHA-256 and the MetaPiece of every piece.
FileInfo InfoOf(std::string_view content);

class MemoryStore final : public PieceRetrieverConsumer {
 public:
  // Holds `content` under `name` with InfoOf(content).
  void Put(std::string name, std::string content);
  // Holds `content` under `name` with the given information (partial files, odd entries).
  void Put(std::string name, std::string content, FileInfo info);

  commons::Result<FileInfoPtr> FileInfoByFilename(const commons::Context& ctx,
                                                  std::string_view name) override;
  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::span<const uint8_t> checksum, std::string_view name,
      std::span<const BlobPart> parts) override;

 private:
  struct Entry {
    std::shared_ptr<const std::string> content;
    FileInfoPtr info;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> files_;
};

// One file on disk under one name; its information is computed once when opened.
class FileStore final : public PieceRetrieverConsumer {
 public:
  static commons::Result<std::shared_ptr<FileStore>> Open(std::string name, std::string path);

  commons::Result<FileInfoPtr> FileInfoByFilename(const commons::Context& ctx,
                                                  std::string_view name) override;
  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::span<const uint8_t> checksum, std::string_view name,
      std::span<const BlobPart> parts) override;
  // One pread into `out`, more only when the kernel returns less.
  commons::Result<std::optional<size_t>> ReadPartInto(const commons::Context& ctx,
                                                      std::span<const uint8_t> checksum,
                                                      std::string_view name, const BlobPart& part,
                                                      std::span<char> out) override;

 private:
  FileStore(std::string name, commons::osutil::UniqueFd fd, FileInfoPtr info)
      : name_(std::move(name)), fd_(std::move(fd)), info_(std::move(info)) {}
  // The part's bytes into `out` (its size); fewer at the end of the file.
  commons::Result<size_t> ReadAt(const BlobPart& part, std::span<char> out) const;
  const std::string name_;
  const commons::osutil::UniqueFd fd_;
  const FileInfoPtr info_;
};

}  // namespace p2p::common::pieces
