// A streaming reader of "multipart/form-data" request bodies that keeps one file: the first file
// part of a named field. Every other part is read and dropped, so a form costs no memory beyond
// the kept file's first bytes, and nothing is ever stored under a name taken from the form.
//
//   auto file = ReadFormFile(r.Body(), r.HeaderValue("Content-Type"), "peerConfig", dataDir, {});
//   if (file && *file) auto text = (*file)->ReadAll();
//
// The kept file's first `maxMemory` bytes stay in memory, the rest goes to a temporary file of
// our own name in `tempDir` that is unlinked as soon as it is open: it is gone when the FormFile
// is destroyed, also if the process dies first.
//
// Errors: a malformed form (no boundary, a broken part header, the body ending before the
// closing delimiter), a kept file longer than `maxFileBytes` or a temporary file that cannot be
// made or written fail with the kind kMalformedForm; the body reader's errors are wrapped.
//
// Thread safety: one call reads one body; a FormFile belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/io/reader.h"
#include "commons/utils/osutil/fd.h"

namespace p2p::tracker::rest {

inline const commons::ErrorKind kMalformedForm{"malformed multipart form",
                                               commons::Code::kInvalidArgument};

struct MultipartLimits {
  size_t maxMemory = 4 << 20;
  uint64_t maxFileBytes = 16 << 20;
  // The header block of one part.
  size_t maxHeaderBytes = 16 << 10;
};

class FormFile {
 public:
  FormFile() = default;
  FormFile(FormFile&&) noexcept = default;
  FormFile& operator=(FormFile&&) noexcept = default;

  uint64_t Size() const { return memory_.size() + spilled_; }
  // The whole content.
  commons::Result<std::string> ReadAll() const;

 private:
  friend class FormFileWriter;
  std::string memory_;
  commons::osutil::UniqueFd spill_;
  uint64_t spilled_ = 0;
};

// The boundary of a "multipart/form-data" Content-Type.
commons::Result<std::string> MultipartBoundary(std::string_view contentType);

// Reads the whole form; the first part of `field` that carries a file name, or none.
commons::Result<std::optional<FormFile>> ReadFormFile(commons::io::Reader& body,
                                                      std::string_view contentType,
                                                      std::string_view field,
                                                      const std::string& tempDir,
                                                      const MultipartLimits& limits);

}  // namespace p2p::tracker::rest
