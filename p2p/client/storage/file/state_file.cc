#include "p2p/client/storage/file/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"

namespace p2p::client::storage::file {

namespace {

using commons::osutil::SysError;
using commons::osutil::UniqueFd;
using nlohmann::json;

constexpr std::string_view kStateFormat = "depotry-peer-state";
constexpr int64_t kStateVersion = 1;
constexpr size_t kFrameHeader = 4;

commons::Error InvalidStateFile(std::string text) {
  return commons::Error(commons::kinds::kDataLoss, std::move(text));
}

void PutFrameLength(std::string& out, size_t at) {
  const auto len = static_cast<uint32_t>(out.size() - at - kFrameHeader);
  for (size_t i = 0; i < kFrameHeader; ++i) out[at + i] = static_cast<char>(len >> (8 * i));
}

void AppendFrame(std::string& out, const json& value) {
  const size_t at = out.size();
  out.append(kFrameHeader, '\0');
  json::to_cbor(value, out);
  PutFrameLength(out, at);
}

// Records are written with a CBOR encoder of their own, which the reader (nlohmann's) reads like
// any CBOR: it builds no value tree, so a download's record of thousands of pieces costs one
// pass over its fields on every save.
void CborHead(std::string& out, uint8_t major, uint64_t n) {
  const auto type = static_cast<char>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(type | static_cast<char>(n)));
    return;
  }
  int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffu ? 4 : 8;
  out.push_back(static_cast<char>(type | (bytes == 1   ? 24
                                          : bytes == 2 ? 25
                                          : bytes == 4 ? 26
                                                       : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
}

void CborInt(std::string& out, int64_t v) {
  if (v >= 0) {
    CborHead(out, 0, static_cast<uint64_t>(v));
  } else {
    CborHead(out, 1, static_cast<uint64_t>(-(v + 1)));
  }
}

void CborText(std::string& out, std::string_view text) {
  CborHead(out, 3, text.size());
  out.append(text);
}

void CborBytes(std::string& out, std::span<const uint8_t> bytes) {
  CborHead(out, 2, bytes.size());
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string EncodeRecordFrame(const FileState& s) {
  std::string out;
  out.reserve(kFrameHeader + 128 + s.FilePath.size() + s.Filename.size() + s.Bitfield.size() +
              s.Pieces.size() * 16);
  out.append(kFrameHeader, '\0');
  CborHead(out, 5, 7);
  CborText(out, "Filename");
  CborText(out, s.Filename);
  CborText(out, "Status");
  CborInt(out, static_cast<int64_t>(s.Status));
  CborText(out, "Checksum");
  CborBytes(out, s.Checksum);
  CborText(out, "FilePath");
  CborText(out, s.FilePath);
  CborText(out, "Pieces");
  CborHead(out, 4, s.Pieces.size());
  for (const auto& [index, meta] : s.Pieces) {
    CborHead(out, 4, 3);
    CborInt(out, index);
    CborBytes(out, meta.Checksum);
    CborInt(out, meta.Size);
  }
  CborText(out, "Bitfield");
  CborBytes(out, s.Bitfield);
  CborText(out, "Size");
  CborInt(out, s.Size);
  PutFrameLength(out, 0);
  return out;
}

// The value under `key` when it has the kind `is` tests for.
template <class Is>
const json* StateField(const json& map, const char* key, Is is) {
  auto it = map.find(key);
  if (it == map.end() || !(it.value().*is)()) return nullptr;
  return &it.value();
}

commons::Result<FileState> DecodeRecord(const json& map, size_t n) {
  auto missing = [n](const char* key) {
    return commons::Unexpected(
        InvalidStateFile(commons::Sprintf("record %d has no valid field %s", n, key)));
  };
  if (!map.is_object())
    return commons::Unexpected(InvalidStateFile(commons::Sprintf("record %d is not a map", n)));
  const json* name = StateField(map, "Filename", &json::is_string);
  if (!name) return missing("Filename");
  const json* status = StateField(map, "Status", &json::is_number_integer);
  if (!status) return missing("Status");
  const json* checksum = StateField(map, "Checksum", &json::is_binary);
  if (!checksum) return missing("Checksum");
  const json* path = StateField(map, "FilePath", &json::is_string);
  if (!path) return missing("FilePath");
  const json* pieces = StateField(map, "Pieces", &json::is_array);
  if (!pieces) return missing("Pieces");
  const json* bitfield = StateField(map, "Bitfield", &json::is_binary);
  if (!bitfield) return missing("Bitfield");
  const json* size = StateField(map, "Size", &json::is_number_integer);
  if (!size) return missing("Size");

  FileState s;
  s.Filename = name->get<std::string>();
  const auto st = status->get<int64_t>();
  if (st < 1 || st > 4) return missing("Status");
  s.Status = static_cast<FileStatus>(st);
  s.Checksum = checksum->get_binary();
  s.FilePath = path->get<std::string>();
  for (const json& piece : *pieces) {
    if (!piece.is_array() || piece.size() != 3 || !piece[0].is_number_integer() ||
        !piece[1].is_binary() || piece[1].get_binary().size() != 4 ||
        !piece[2].is_number_integer()) {
      return missing("Pieces");
    }
    const auto index = piece[0].get<int64_t>();
    if (index < 0 || index > std::numeric_limits<int>::max()) return missing("Pieces");
    common::pieces::MetaPiece meta;
    std::copy_n(piece[1].get_binary().begin(), 4, meta.Checksum.begin());
    meta.Size = piece[2].get<int64_t>();
    s.Pieces[static_cast<int>(index)] = meta;
  }
  s.Bitfield = bitfield->get_binary();
  s.Size = size->get<int64_t>();
  return s;
}

}  // namespace

commons::Result<std::vector<FileState>> DecodeStateFile(std::string_view bytes) {
  std::vector<FileState> records;
  if (bytes.empty()) return records;
  size_t at = 0;
  size_t frames = 0;
  int64_t expected = -1;
  try {
    while (at < bytes.size()) {
      if (bytes.size() - at < kFrameHeader) {
        return commons::Unexpected(
            InvalidStateFile(commons::Sprintf("frame cut short at byte %d", at)));
      }
      uint32_t len = 0;
      for (size_t i = 0; i < kFrameHeader; ++i) {
        len |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
      }
      at += kFrameHeader;
      if (len > bytes.size() - at) {
        return commons::Unexpected(
            InvalidStateFile(commons::Sprintf("frame of %d bytes cut short at byte %d", len, at)));
      }
      const json value = json::from_cbor(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      if (frames++ == 0) {
        const json* format =
            value.is_object() ? StateField(value, "Format", &json::is_string) : nullptr;
        const json* version =
            value.is_object() ? StateField(value, "Version", &json::is_number_integer) : nullptr;
        const json* count =
            value.is_object() ? StateField(value, "Records", &json::is_number_unsigned) : nullptr;
        if (!format || format->get<std::string>() != kStateFormat || !version ||
            version->get<int64_t>() != kStateVersion || !count) {
          return commons::Unexpected(InvalidStateFile("unknown format"));
        }
        expected = count->get<int64_t>();
        continue;
      }
      auto record = DecodeRecord(value, records.size());
      if (!record) return commons::Unexpected(record.error());
      records.push_back(std::move(*record));
    }
  } catch (const json::exception& e) {
    return commons::Unexpected(
        InvalidStateFile(commons::Sprintf("undecodable record: %s", e.what())));
  }
  if (static_cast<int64_t>(records.size()) != expected) {
    return commons::Unexpected(InvalidStateFile(
        commons::Sprintf("%d records instead of the %d announced", records.size(), expected)));
  }
  return records;
}

namespace {

commons::Status MakeFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (auto st = MakeFolders(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return commons::Unexpected(SysError("mkdir", dir.string(), errno));
  }
  return {};
}

}  // namespace

commons::Result<std::vector<FileState>> ReadStateFile(const std::string& path) {
  if (auto st = MakeFolders(std::filesystem::path(path).parent_path()); !st) {
    return commons::Unexpected(st.error());
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return commons::Unexpected(SysError("open", path, errno));
  auto content = commons::io::ReadAll(fd.get(), path);
  commons::Result<std::vector<FileState>> records =
      content ? DecodeStateFile(*content) : commons::Unexpected(content.error());
  if (!records) {
    return commons::Unexpected(
        commons::Errorf(commons::kinds::kDataLoss,
                        "state file is invalid, delete the cache folder to fix the issue [%s]: %w",
                        path, records.error()));
  }
  return records;
}

commons::Status StateFileWriter::Save(const std::string& path,
                                      std::span<const FileStatePtr> records) {
  std::unordered_map<std::string, Encoded> next;
  next.reserve(records.size());
  std::string header;
  AppendFrame(header, json{{"Format", kStateFormat},
                           {"Version", kStateVersion},
                           {"Records", static_cast<uint64_t>(records.size())}});
  std::vector<std::string_view> frames;
  frames.reserve(records.size() + 1);
  frames.push_back(header);
  for (const FileStatePtr& record : records) {
    auto old = encoded_.find(record->Filename);
    Encoded e = (old != encoded_.end() && old->second.record == record)
                    ? std::move(old->second)
                    : Encoded{record, EncodeRecordFrame(*record)};
    auto [it, added] = next.emplace(record->Filename, std::move(e));
    frames.push_back(it->second.frame);
  }
  encoded_ = std::move(next);

  const std::string tmp = StateFileTempPath(path);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  if (ec) return commons::Unexpected(SysError("remove", tmp, ec.value()));
  UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return commons::Unexpected(SysError("open", tmp, errno));
  if (auto st = commons::io::WriteAllv(fd.get(), frames, tmp); !st) return st;
  if (auto st = fd.Close(tmp); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return commons::Unexpected(SysError("rename", tmp, errno));
  }
  return {};
}

}  // namespace p2p::client::storage::file
