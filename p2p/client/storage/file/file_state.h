// What the peer remembers of one file it holds or is downloading. Shared by the file state store,
// the local piece store, the splicer and the tracker client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/common/pieces/piece.h"

namespace p2p::client::storage::file {

enum class FileStatus : int64_t {
  kFileStatusFinished = 1,
  // Set by no operation; a record of the state file that holds it stays protected.
  kFileStatusProtected = 2,
  kFileStatusDownloading = 3,
  kFileStatusError = 4,
};

// A file being downloaded lies at its final path with this suffix until it is complete.
inline constexpr std::string_view kDownloadingSuffix = ".downloading";

inline bool IsDownloadingPath(std::string_view path) { return path.ends_with(kDownloadingSuffix); }

struct FileState {
  std::string Filename;  // the key: sanitised repository path, or path under the watch folder
  FileStatus Status = FileStatus::kFileStatusDownloading;
  std::vector<uint8_t> Checksum;  // raw SHA-256 of the whole file; empty while downloading
  std::string FilePath;           // where the bytes lie; the work file while downloading
  std::map<int, common::pieces::MetaPiece> Pieces;  // pieces present, by index
  std::vector<uint8_t> Bitfield;                    // piece i is bit (i mod 8) of byte i / 8
  int64_t Size = 0;                                 // total size (announced, while downloading)

  bool operator==(const FileState&) const = default;
};

// Stored records never change; a change stores a new record.
using FileStatePtr = std::shared_ptr<const FileState>;

// Downloads in progress (and the reserved status 2) are never evicted and do not count toward
// the size limit.
inline bool IsProtected(const FileState& s) {
  return s.Status == FileStatus::kFileStatusProtected ||
         s.Status == FileStatus::kFileStatusDownloading;
}

}  // namespace p2p::client::storage::file
