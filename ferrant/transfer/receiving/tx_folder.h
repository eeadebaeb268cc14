// The transaction folder on disk: <tx root>/<id>/ holds one file per part, named by the lower-case
// hex SHA-256 of its bytes, a temp/ folder for files being written, and reassembled.zip, the
// rebuilt blob. A part file only ever appears under its name by a rename of a fully written and
// verified temporary file, so a name always matches its content.
//
//   auto tmp = CreateTempPart(folder);        // <folder>/temp/<unique>, created exclusively
//   ... write and hash through tmp->fd ...
//   PublishPart(*tmp, folder, sha);           // rename over <folder>/<sha>; the temp is gone
//
// Thread safety: the functions are safe to call concurrently, also on one folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/utils/osutil/fd.h"

namespace ferrant::transfer {

inline constexpr std::string_view kTempDirName = "temp";
inline constexpr std::string_view kReassembledName = "reassembled.zip";

// Whether `text` is 64 hex digits, the only form a part's file name may take.
bool IsSha256Hex(std::string_view text);

// <txDir>/<id>; the id must have passed assertTxid.
std::string TxFolderPath(std::string_view txDir, std::string_view id);
// <folder>/<sha256>; the checksum must be 64 hex digits.
std::string PartPath(std::string_view folder, std::string_view sha256);

// One entry of a folder listing; a symbolic link is not followed.
struct FolderEntry {
  std::string name;
  bool isDir = false;
};

// The entries of `folder` but "." and "..", in the order the system lists them. A missing folder
// is an error of kind kNotFound ("open <folder>: <errno text>").
commons::Result<std::vector<FolderEntry>> ListFolder(const std::string& folder);

// Creates <folder> and <folder>/temp (mode 0777 before the umask) when missing.
commons::Status EnsureTxFolder(const std::string& folder);

// A uniquely named file under <folder>/temp/, open for writing. Closes the descriptor and removes
// the file on destruction unless it was published.
class TempPart {
 public:
  TempPart() = default;
  TempPart(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempPart(TempPart&& other) noexcept;
  TempPart& operator=(TempPart&& other) noexcept;
  TempPart(const TempPart&) = delete;
  TempPart& operator=(const TempPart&) = delete;
  ~TempPart();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor; an error when the kernel reports a failed write-back.
  commons::Status Close();
  // Closes the descriptor and removes the file.
  void Discard();

 private:
  friend commons::Status PublishPart(TempPart& temp, const std::string& folder,
                                     std::string_view sha256);
  commons::osutil::UniqueFd fd_;
  std::string path_;
};

// Creates the folder and temp/ when missing, then a new file (O_EXCL) under temp/.
commons::Result<TempPart> CreateTempPart(const std::string& folder);

// Closes `temp` and renames it over <folder>/<sha256>. On failure the temporary file is removed.
commons::Status PublishPart(TempPart& temp, const std::string& folder, std::string_view sha256);

}  // namespace ferrant::transfer
