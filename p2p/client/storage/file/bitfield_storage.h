// The file state store: the peer's memory of every file it holds or is downloading (status, path,
// pieces present with their CRC-32s, size, SHA-256), kept in the state file across restarts.
//
//   auto store = NewBitfieldStorageService(ctx, configService, *bearer);
//   store->SavePieceAvailable(ctx, name, workPath, size, index, bytes);   // per piece written
//   store->FinishDownloading(ctx, name, finalPath, sha256, size);
//
// Complete (status 1) and failed (status 4) files are forgotten, and their files deleted from
// disk, least recently used first, beyond maximumFilesToKeep files or maximumMbToKeep MiB (the
// listener "lruCacheMaxFilesAndMB" follows both). Downloads in progress (status 3) are never
// evicted; only RemoveFileState forgets them.
//
// Every change is written to the state file before the operation returns. A failed save keeps
// the change in memory (the next successful save writes it) and is returned; after an eviction
// it is only logged. A file that cannot be deleted on eviction is forgotten all the same.
//
// Threads: any number of tasks call any operation at once. One read-write lock guards the records
// and the state file: reads share it, changes and saves hold it alone; hashing a complete file
// runs outside it. Every record handed out is a copy. Size pruning runs on a task that the store
// owns; destroying the store waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/storage/file/file_state.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::storage::file {

class BitfieldStorageService {
 public:
  virtual ~BitfieldStorageService() = default;

  // Marks the download of the name failed (status 4, evictable); nothing for an unknown name.
  virtual commons::Status ErrorDownloading(const commons::Context& ctx,
                                           const std::string& name) = 0;
  // Whether the name is held complete.
  virtual bool FileFinished(const commons::Context& ctx, const std::string& name) = 0;
  // The record of the name when its bitfield is not empty; otherwise RecalculateFileState.
  virtual commons::Result<file::FileState> FileState(const commons::Context& ctx,
                                                     const std::string& name,
                                                     const std::string& path) = 0;
  // The record of the name, or none; never an error.
  virtual commons::Result<std::optional<file::FileState>> FileStateIfExist(
      const commons::Context& ctx, const std::string& name) = 0;
  // The first record whose FilePath is `path` byte for byte, with its name; "" and none when no
  // record lies there. A linear search.
  virtual std::pair<std::string, std::optional<file::FileState>> FileStateIfExistByFilePath(
      const commons::Context& ctx, const std::string& path) = 0;
  // The download of the name is complete at `path`: status 1 with the checksum and size, then a
  // size pruning. Nothing for an unknown name.
  virtual commons::Status FinishDownloading(const commons::Context& ctx, const std::string& name,
                                            const std::string& path,
                                            std::span<const uint8_t> checksum, int64_t size) = 0;
  // Every name with its path (names[i] lies at paths[i]), in no defined order.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> KnownFiles(
      const commons::Context& ctx) = 0;
  // A new record of the file at `path` (sanitised): a work file (".downloading") is a download
  // with no piece and is not read; any other file is hashed (outside the lock) and complete.
  virtual commons::Result<file::FileState> RecalculateFileState(const commons::Context& ctx,
                                                                const std::string& name,
                                                                const std::string& path) = 0;
  // Forgets the name and deletes its file; success also for an unknown name.
  virtual commons::Status RemoveFileState(const commons::Context& ctx, const std::string& name) = 0;
  // Records piece `index` (its CRC-32 and length) of the name, whose total size is `size`; the
  // first piece of a new name makes a download record at `path` (sanitised). An index outside the
  // pieces of `size` is refused.
  virtual commons::Status SavePieceAvailable(const commons::Context& ctx, const std::string& name,
                                             const std::string& path, int64_t size, int index,
                                             std::span<const char> bytes) = 0;
};
using BitfieldStorageServicePtr = std::shared_ptr<BitfieldStorageService>;

// Loads the state file (stateFilePath; made empty when missing), registers the listener
// "lruCacheMaxFilesAndMB" and starts a size pruning. A state file that cannot be loaded is
// logged at panic level ("Could not refresh state from state file. ..."), which throws. Logs
// through the bearer's "bitfield_storage".
BitfieldStorageServicePtr NewBitfieldStorageService(const commons::Context& ctx,
                                                    config::ServicePtr configService,
                                                    const common::LoggerBearer& bearer);

}  // namespace p2p::client::storage::file
