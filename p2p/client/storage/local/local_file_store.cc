#include "p2p/client/storage/local/local_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"

namespace p2p::client::storage::local {

namespace {

using common::pieces::BlobPart;
using commons::osutil::UniqueFd;

const commons::Error& ShortReadError() {
  static const commons::Error* const err =
      new commons::Error(commons::kinds::kOutOfRange, "unexpected EOF");
  return *err;
}

class LocalFileStore final : public common::pieces::PieceRetrieverConsumer {
 public:
  explicit LocalFileStore(file::BitfieldStorageServicePtr bitfieldStorage)
      : bitfieldStorage_(std::move(bitfieldStorage)) {}

  commons::Result<common::pieces::FileInfoPtr> FileInfoByFilename(const commons::Context& ctx,
                                                                  std::string_view name) override {
    auto record = bitfieldStorage_->FileStateIfExist(ctx, std::string(name));
    if (!record || !record->has_value()) return commons::Unexpected(NotFound(name, record));
    auto info = std::make_shared<common::pieces::FileInfo>();
    info->Size = (*record)->Size;
    info->Checksum = std::move((*record)->Checksum);
    info->Pieces = std::move((*record)->Pieces);
    return info;
  }

  commons::Result<std::string> GetBinaryPartsByPathOrChecksum(
      const commons::Context& ctx, std::span<const uint8_t>, std::string_view name,
      std::span<const BlobPart> parts) override {
    auto file = Open(ctx, name);
    if (!file) return commons::Unexpected(file.error());
    int64_t total = 0;
    for (const BlobPart& part : parts) {
      if (auto st = CheckPart(*file, part); !st) return commons::Unexpected(st.error());
      total += part.End - part.Start;  // each within the file, so no overflow
    }
    std::string out(static_cast<size_t>(total), '\0');
    size_t at = 0;
    for (const BlobPart& part : parts) {
      const auto len = static_cast<size_t>(part.End - part.Start);
      if (auto st = ReadPart(*file, part, std::span<char>(out.data() + at, len)); !st) {
        return commons::Unexpected(st.error());
      }
      at += len;
    }
    return out;
  }

  commons::Result<std::optional<size_t>> ReadPartInto(const commons::Context& ctx,
                                                      std::span<const uint8_t>,
                                                      std::string_view name, const BlobPart& part,
                                                      std::span<char> out) override {
    auto file = Open(ctx, name);
    if (!file) return commons::Unexpected(file.error());
    if (auto st = CheckPart(*file, part); !st) return commons::Unexpected(st.error());
    const auto len = static_cast<size_t>(part.End - part.Start);
    if (len > out.size()) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "a part of %d bytes does not fit %d bytes", len,
                                                 out.size()));
    }
    if (auto st = ReadPart(*file, part, out.first(len)); !st) {
      return commons::Unexpected(st.error());
    }
    return std::optional<size_t>(len);
  }

 private:
  struct OpenFile {
    std::string path;
    UniqueFd fd;
    int64_t size = 0;
  };

  static commons::Error NotFound(std::string_view name,
                                 const commons::Result<std::optional<file::FileState>>& lookup) {
    if (lookup) {
      return commons::Errorf(commons::kinds::kNotFound, "can't find state for %s. %+v", name,
                             nullptr);
    }
    return commons::Errorf(commons::kinds::kNotFound, "can't find state for %s. %+v", name,
                           lookup.error());
  }

  commons::Result<OpenFile> Open(const commons::Context& ctx, std::string_view name) {
    auto record = bitfieldStorage_->FileStateIfExist(ctx, std::string(name));
    if (!record) return commons::Unexpected(record.error());
    // Only when the record went between the caller's two calls.
    if (!record->has_value()) return commons::Unexpected(NotFound(name, record));
    OpenFile file;
    file.path = (*record)->FilePath;
    file.fd.reset(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file.fd || ::fstat(file.fd.get(), &st) != 0) {
      const int err = errno;
      return commons::Unexpected(
          commons::Errorf(commons::osutil::ErrnoKind(err), "can't read file %s. %+v", file.path,
                          commons::osutil::SysError("open", file.path, err)));
    }
    file.size = static_cast<int64_t>(st.st_size);
    return file;
  }

  static commons::Error ReadError(const OpenFile& file, int64_t start,
                                  const commons::Error& cause) {
    return commons::Errorf(commons::kinds::kOutOfRange, "can't read from file %s at %d. %+v",
                           file.path, start, cause);
  }

  // Ranges come from other peers: a malformed one is refused, and one past the file's current
  // end is the short read it would be, before anything is allocated for it.
  static commons::Status CheckPart(const OpenFile& file, const BlobPart& part) {
    if (part.Start < 0 || part.End < part.Start) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "invalid range [%d, %d) of %s", part.Start,
                                                 part.End, file.path));
    }
    if (part.End > file.size)
      return commons::Unexpected(ReadError(file, part.Start, ShortReadError()));
    return {};
  }

  static commons::Status ReadPart(const OpenFile& file, const BlobPart& part, std::span<char> out) {
    auto n = commons::io::ReadFullAt(file.fd.get(), out, part.Start, file.path);
    if (!n) return commons::Unexpected(ReadError(file, part.Start, n.error()));
    if (*n < out.size()) return commons::Unexpected(ReadError(file, part.Start, ShortReadError()));
    return {};
  }

  const file::BitfieldStorageServicePtr bitfieldStorage_;
};

}  // namespace

std::shared_ptr<common::pieces::PieceRetrieverConsumer> NewLocalFileStore(
    const commons::Context&, const common::LoggerBearer&,
    file::BitfieldStorageServicePtr bitfieldStorage) {
  return std::make_shared<LocalFileStore>(std::move(bitfieldStorage));
}

}  // namespace p2p::client::storage::local
