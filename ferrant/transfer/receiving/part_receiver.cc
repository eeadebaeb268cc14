#include "ferrant/transfer/receiving/part_receiver.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "commons/base/format.h"
#include "commons/io/fd_io.h"
#include "ferrant/log/logger.h"
#include "ferrant/transfer/receiving/tx_folder.h"
#include "ferrant/utils/json_lenient.h"

namespace ferrant::transfer {
namespace {

using commons::Errorf;
using commons::Unexpected;

commons::Error BadRequest(std::string message) {
  return commons::Error(kBadBulkRequest, std::move(message));
}

// A signed 64-bit decimal as the senders write it: an optional sign, then decimal digits only.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

bool IsLowerSha256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Fills a BulkUploadMeta straight from the parser's events, as a struct decoder would: the
// members by name without regard to case, the last occurrence winning, null leaving a value empty.
class MetaSax {
 public:
  using json = nlohmann::json;

  explicit MetaSax(BulkUploadMeta& out) : out_(out) {}

  bool null() {
    if (skip_ > 0) return true;
    if (depth_ == 0) return true;  // a null head is an empty record
    if (inList_) return Element(0, "");
    if (field_ == Field::kSizes) out_.Sizes.clear();
    if (field_ == Field::kChecksums) out_.Checksums.clear();
    return true;
  }
  bool boolean(bool) { return Scalar("bool"); }
  bool number_integer(json::number_integer_t v) {
    if (skip_ == 0 && inList_ && field_ == Field::kSizes) return Element(v, "");
    return Scalar("number");
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (skip_ == 0 && inList_ && field_ == Field::kSizes &&
        v <= static_cast<json::number_unsigned_t>(INT64_MAX)) {
      return Element(static_cast<int64_t>(v), "");
    }
    return Scalar("number");
  }
  bool number_float(json::number_float_t, const std::string&) { return Scalar("number"); }
  bool string(std::string& v) {
    if (skip_ == 0 && inList_ && field_ == Field::kChecksums) return Element(0, std::move(v));
    if (skip_ == 0 && !inList_ && depth_ == 1 && field_ == Field::kPath) {
      out_.Path = std::move(v);
      return true;
    }
    return Scalar("string");
  }
  bool binary(json::binary_t&) { return Scalar("binary"); }

  bool start_object(std::size_t) {
    if (skip_ > 0 || (depth_ == 1 && !inList_ && field_ == Field::kSkip)) return Enter();
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return TypeError("object");
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (utils::JsonKeyMatches(k, "sizes")) {
      field_ = Field::kSizes;
    } else if (utils::JsonKeyMatches(k, "checksums")) {
      field_ = Field::kChecksums;
    } else if (utils::JsonKeyMatches(k, "path")) {
      field_ = Field::kPath;
    } else {
      field_ = Field::kSkip;
    }
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0 || (depth_ == 1 && !inList_ && field_ == Field::kSkip)) return Enter();
    if (depth_ == 1 && !inList_ && (field_ == Field::kSizes || field_ == Field::kChecksums)) {
      if (field_ == Field::kSizes) out_.Sizes.clear();
      if (field_ == Field::kChecksums) out_.Checksums.clear();
      inList_ = true;
      return true;
    }
    return TypeError("array");
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    inList_ = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Errorf(commons::kinds::kInvalidArgument, "%s", e.what());
    return false;
  }

  const std::optional<commons::Error>& error() const { return error_; }

 private:
  enum class Field { kNone, kSizes, kChecksums, kPath, kSkip };

  bool Enter() {
    ++skip_;
    return true;
  }
  bool Scalar(std::string_view type) {
    if (skip_ > 0 || (depth_ == 1 && !inList_ && field_ == Field::kSkip)) return true;
    return TypeError(type);
  }
  bool Element(int64_t size, std::string checksum) {
    if (field_ == Field::kSizes) {
      if (out_.Sizes.size() >= kMaxBulkParts) return TooMany("sizes");
      out_.Sizes.push_back(size);
    } else {
      if (out_.Checksums.size() >= kMaxBulkParts) return TooMany("checksums");
      out_.Checksums.push_back(std::move(checksum));
    }
    return true;
  }
  bool TooMany(std::string_view name) {
    error_ = BadRequest(commons::Sprintf("more than %d %s", kMaxBulkParts, name));
    return false;
  }
  bool TypeError(std::string_view type) {
    std::string_view into = "BulkUploadMeta";
    if (depth_ == 1) {
      into = field_ == Field::kSizes       ? "field sizes of type []int64"
             : field_ == Field::kChecksums ? "field checksums of type []string"
             : field_ == Field::kPath      ? "field path of type string"
                                           : "BulkUploadMeta";
    }
    error_ =
        Errorf(commons::kinds::kInvalidArgument, "json: cannot unmarshal %s into %s", type, into);
    return false;
  }

  BulkUploadMeta& out_;
  int depth_ = 0;  // 1 inside the head's object
  Field field_ = Field::kNone;
  bool inList_ = false;
  int skip_ = 0;  // open containers of an ignored value
  std::optional<commons::Error> error_;
};

}  // namespace

commons::Result<std::vector<int64_t>> ParseSizesHeader(std::string_view value) {
  std::vector<int64_t> sizes;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view piece = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto size = ParseDecimal(piece);
    if (!size) return Unexpected(BadRequest(commons::Sprintf("invalid size %q", piece)));
    if (*size < 0) return Unexpected(BadRequest(commons::Sprintf("negative size %d", *size)));
    if (sizes.size() >= kMaxBulkParts) {
      return Unexpected(BadRequest(commons::Sprintf("more than %d sizes", kMaxBulkParts)));
    }
    sizes.push_back(*size);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return sizes;
}

std::vector<std::string> SplitChecksumsHeader(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

commons::Result<BulkUploadMeta> DecodeBulkUploadMeta(std::string_view head) {
  BulkUploadMeta meta;
  MetaSax sax(meta);
  // Not strict: the first value counts and whatever follows it is left unread.
  bool ok = nlohmann::json::sax_parse(head.begin(), head.end(), &sax,
                                      nlohmann::json::input_format_t::json, false);
  if (!ok || sax.error()) {
    if (sax.error()) return Unexpected(*sax.error());
    return Unexpected(Errorf(commons::kinds::kInvalidArgument, "invalid JSON head"));
  }
  return meta;
}

commons::Status ValidateBulkLists(const std::vector<int64_t>& sizes,
                                  const std::vector<std::string>& checksums) {
  if (sizes.size() != checksums.size()) {
    return Unexpected(
        BadRequest(commons::Sprintf("%d checksums for %d sizes", checksums.size(), sizes.size())));
  }
  if (sizes.size() > kMaxBulkParts) {
    return Unexpected(BadRequest(commons::Sprintf("more than %d parts", kMaxBulkParts)));
  }
  for (int64_t size : sizes) {
    if (size < 0) return Unexpected(BadRequest(commons::Sprintf("negative size %d", size)));
  }
  return {};
}

std::string GetRemoteClientIp(const platform::http::Request& r) {
  std::string forwarded = r.HeaderValue("X-Forwarded-For");
  std::string_view first = std::string_view(forwarded).substr(0, forwarded.find(','));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  if (!first.empty()) return std::string(first);
  return r.RemoteIp();
}

PartReceiver::PartReceiver(std::string id, std::string folder)
    : id_(std::move(id)), folder_(std::move(folder)) {}

PartReceiver::~PartReceiver() = default;

commons::Error PartReceiver::Fail(std::string_view step, const commons::Error& cause) const {
  std::string message =
      commons::Sprintf("Failed to process part upload request of transaction %s: error on %s: %v\n",
                       id_, step, cause);
  log::Errorf("%s", message);
  return commons::Error(commons::kinds::kInternal, std::move(message), cause);
}

commons::Error PartReceiver::Mismatch(std::string_view computed, std::string_view checksum) const {
  std::string message = commons::Sprintf(
      "Error on processing part upload request of transaction %s: computed checksum '%s' is not "
      "equal to passed checksum '%s'\n",
      id_, computed, checksum);
  log::Errorf("%s", message);
  return commons::Error(commons::kinds::kDataLoss, std::move(message));
}

commons::Result<int64_t> PartReceiver::ReadPart(commons::io::Reader& body, int64_t size,
                                                const TempPart* file) {
  if (!buffer_) buffer_.reset(new char[kPartBufferSize]);
  int64_t got = 0;
  while (got < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - got, kPartBufferSize));
    auto n = body.Read(std::span<char>(buffer_.get(), want));
    if (!n) {
      log::Errorf("Error on processing part upload request: %v\n", n.error());
      return Unexpected(n.error());
    }
    if (*n == 0) break;  // a short body: the digest tells
    sha_.Update(std::span<const char>(buffer_.get(), *n));
    if (file) {
      if (auto written = commons::io::WriteAll(file->fd(), {buffer_.get(), *n}, file->path()); !written) {
        return Unexpected(Fail("copying data to the blob store", written.error()));
      }
    }
    got += static_cast<int64_t>(*n);
  }
  return got;
}

commons::Result<int64_t> PartReceiver::Receive(commons::io::Reader& body, int64_t size,
                                               std::string_view checksum) {
  sha_.Reset();
  if (size < 0) size = 0;  // refused before the disk by the routes; never a negative length here

  // No digest is upper-case or of another length: such a part can only fail, so it is not kept.
  if (!IsLowerSha256Hex(checksum)) {
    auto got = ReadPart(body, size, nullptr);
    if (!got) return Unexpected(got.error());
    return Unexpected(Mismatch(sha_.HexSum(), checksum));
  }

  // Written to a file of its own while hashing, named only once it matched.
  auto temp = CreateTempPart(folder_);
  if (!temp) return Unexpected(Fail("creating file in the blob store", temp.error()));
  auto got = ReadPart(body, size, &*temp);
  if (!got) return Unexpected(got.error());
  std::string digest = sha_.HexSum();
  if (digest != checksum) {
    temp->Discard();
    return Unexpected(Mismatch(digest, checksum));
  }
  return Keep(*temp, digest, *got);
}

commons::Result<int64_t> PartReceiver::Keep(TempPart& temp, const std::string& digest,
                                            int64_t got) {
  if (auto closed = temp.Close(); !closed) {
    return Unexpected(Fail("copying data to the blob store", closed.error()));
  }
  if (auto moved = PublishPart(temp, folder_, digest); !moved) {
    return Unexpected(Fail("moving file to its final location in the blob store", moved.error()));
  }
  log::Debugf("Part upload request done. Copied %d bytes to the new file '%s'\n", got,
              PartPath(folder_, digest));
  return got;
}

}  // namespace ferrant::transfer
