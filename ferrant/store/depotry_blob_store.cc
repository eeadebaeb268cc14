// DepotryBlobStore: the blob store over Depotry's REST API.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/channel.h"
#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/reader.h"
#include "ferrant/config/depo_config.h"
#include "ferrant/httpclient/httpclient.h"
#include "ferrant/log/service_logger.h"
#include "ferrant/store/blob_store.h"
#include "ferrant/store/repo_path.h"
#include "p2p/common/pieces/piece_json.h"

namespace ferrant::store {
namespace {

using commons::Context;
using commons::Error;
using commons::Errorf;
using commons::Result;
using commons::Status;
using commons::Unexpected;
using httpclient::Request;
using httpclient::Response;

// A storage record is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxStorageReply = size_t{16} << 20;

// Wraps a cause under a text that prints it with the given verb, keeping it as the cause.
Error Wrap(std::string_view format, const Error& cause) {
  return Error(commons::kinds::kUnknown, commons::Sprintf(format, cause), cause);
}

const commons::ErrorKind& KindOfStatus(int status) {
  switch (status) {
    case 400:
      return commons::kinds::kInvalidArgument;
    case 401:
      return commons::kinds::kUnauthenticated;
    case 403:
      return commons::kinds::kPermissionDenied;
    case 404:
      return commons::kinds::kNotFound;
    case 503:
      return commons::kinds::kUnavailable;
    default:
      return commons::kinds::kUnknown;
  }
}

bool IsSuccess(int status) { return status >= 200 && status <= 399; }

// A reply body handed to the caller; closing it ends the transfer.
class BodyReadCloser final : public ReadCloser {
 public:
  explicit BodyReadCloser(std::unique_ptr<httpclient::ResponseBody> body)
      : body_(std::move(body)) {}
  ~BodyReadCloser() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Unexpected(Errorf("read on a closed reply body"));
    return body_->Read(buf);
  }
  Status Close() override {
    if (!closed_) {
      closed_ = true;
      body_->Close();
    }
    return {};
  }

 private:
  std::unique_ptr<httpclient::ResponseBody> body_;
  bool closed_ = false;
};

// "size" of a storage record: decimal with an optional sign; empty means 0; never negative.
Result<int64_t> ParseSize(std::string_view text) {
  if (text.empty()) return int64_t{0};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Unexpected(Errorf(kBadStorageReply, "size %q is not an integer", text));
  }
  if (value < 0) return Unexpected(Errorf(kBadStorageReply, "negative size %d", value));
  return value;
}

struct StorageRecord {
  int64_t size = 0;
  std::string sha256;
};

Result<StorageRecord> ParseStorageRecord(const std::string& body) {
  auto bad = [](std::string_view why) {
    return Unexpected(Errorf(kBadStorageReply, "storage reply is not a file record: %s", why));
  };
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad("not JSON");
  if (!j.is_object()) return bad("not an object");
  StorageRecord record;
  std::string sizeText;
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return bad("size is not a text");
    sizeText = it->get<std::string>();
  }
  if (auto it = j.find("checksums"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad("checksums is not an object");
    if (auto sha = it->find("sha256"); sha != it->end() && !sha->is_null()) {
      if (!sha->is_string()) return bad("sha256 is not a text");
      record.sha256 = sha->get<std::string>();
    }
  }
  auto size = ParseSize(sizeText);
  if (!size) return Unexpected(size.error());
  record.size = *size;
  return record;
}

Result<std::string> ReadAllBounded(commons::io::Reader& r, size_t limit) {
  auto all = commons::io::ReadAll(r, {.limit = limit});
  if (!all && all.error().Is(commons::io::kTooLong)) {
    return Unexpected(Errorf(kBadStorageReply, "storage reply longer than %d bytes", limit));
  }
  return all;
}

// Piece buffers made ahead on threads of their own: the kernel clears every page of new memory
// on its first touch (and a virtual machine's host may have to back it first), and that work then
// overlaps the reading of earlier pieces, on several cores. The reader never waits for it: when
// none is ready, it makes its own.
class FreshBuffers {
 public:
  FreshBuffers(int64_t count, size_t size) : ready_(kAhead), left_(count) {
    const int makers = static_cast<int>(std::min<int64_t>(kMakers, count));
    running_ = makers;
    for (int m = 0; m < makers; ++m) {
      try {
        makers_.emplace_back([this, size] { Make(size); });
      } catch (const std::system_error&) {
        // Fewer makers; the reader makes what they do not.
        if (running_.fetch_sub(makers - m) == makers - m) ready_.Close();
        break;
      }
    }
  }
  ~FreshBuffers() {
    ready_.Close();
    for (auto& maker : makers_) maker.join();
  }
  FreshBuffers(const FreshBuffers&) = delete;
  FreshBuffers& operator=(const FreshBuffers&) = delete;

  // A buffer made ahead, or an empty string when none is ready.
  std::string Take() {
    if (auto made = ready_.TryRecv(); made && *made) return std::move(**made);
    return {};
  }

 private:
  void Make(size_t size) {
    try {
      while (left_.fetch_sub(1) > 0) {
        if (!ready_.Send(Context::Background(), std::string(size, '\0'))) break;
      }
    } catch (const std::bad_alloc&) {
      // The reader makes its own.
    }
    if (running_.fetch_sub(1) == 1) ready_.Close();
  }

  static constexpr size_t kAhead = 8;
  static constexpr int64_t kMakers = 3;
  commons::Channel<std::string> ready_;
  std::atomic<int64_t> left_;
  std::atomic<int> running_{0};
  std::vector<std::thread> makers_;
};

class DepotryBlobStore final : public BlobStore {
 public:
  DepotryBlobStore(config::DepoConfig& depoConfig, httpclient::HttpClient& client)
      : DepoConfig(depoConfig), client_(client) {}

  Result<FileInfoPtr> FileInfoByPath(const Context& ctx, std::string_view repoPath,
                                     const PieceProcessor& processor) override;
  Result<ReadCloserPtr> GetBinary(const Context& ctx, std::string_view checksum) override;
  Result<ReadCloserPtr> GetBinaryParts(const Context& ctx, std::string_view checksum,
                                       std::span<const BlobPart> parts) override;
  Result<ReadCloserPtr> GetBinaryPartsByPathOrChecksum(const Context& ctx,
                                                       std::string_view checksum, std::string_view,
                                                       std::span<const BlobPart> parts) override {
    return GetBinaryParts(ctx, checksum, parts);
  }
  Status StoreBinary(const Context& ctx, std::string_view checksum, std::string_view repoPath,
                     const std::string& localPath, SourceFile source) override;

  config::DepoConfig& DepoConfig;

 private:
  // Builds a fresh request for every send, so that a body can go out twice.
  using RequestBuilder = std::function<Result<Request>()>;

  // A request to B + target, with the bearer token of the moment.
  Request NewRequest(std::string method, std::string_view target) const {
    Request req;
    req.method = std::move(method);
    req.url = DepoConfig.GetBaseUrl() + std::string(target);
    req.headers.Set("Authorization", "Bearer " + DepoConfig.GetAccessToken());
    return req;
  }

  Result<Response> Send(const Context& ctx, const RequestBuilder& build) {
    auto req = build();
    if (!req) return Unexpected(req.error());
    return client_.Do(ctx, std::move(*req), 0);
  }

  Result<Response> doDepotryRequest(const Context& ctx, const RequestBuilder& build);

  Result<std::map<int, p2p::common::pieces::MetaPiece>> cachePieceDataAndChecksum(
      const Context& ctx, const std::string& sha256, int64_t size,
      const std::vector<uint8_t>& fileChecksum, const PieceProcessor& processor);

  httpclient::HttpClient& client_;
};

Result<Response> DepotryBlobStore::doDepotryRequest(const Context& ctx,
                                                    const RequestBuilder& build) {
  auto logger = log::ServiceLogger();
  auto resp = Send(ctx, build);
  if (!resp) return Unexpected(Errorf("depotry http request failed: %w", resp.error()));
  if (resp->status == 401 || resp->status == 403) {
    logger->Warningfc(ctx,
                      "Request was not authorized (status %d).\ntrying to refresh access token "
                      "before aborting...",
                      resp->status);
    resp->body->Close();
    if (auto s = DepoConfig.Reload(); !s) {
      return Unexpected(Errorf("Failed to reload depotry config from file\n%w", s.error()));
    }
    resp = Send(ctx, build);
    if (!resp) return Unexpected(Errorf("Can't make http request: %w", resp.error()));
    if (resp->status >= 200 && resp->status <= 299) {
      logger->Infofc(ctx, "Token was reloaded successfully");
    } else {
      logger->Errorfc(ctx, "Reloading the token didn't help. request is still unauthorized");
    }
  }
  if (IsSuccess(resp->status)) return resp;
  resp->body->Close();
  return Unexpected(Errorf(KindOfStatus(resp->status),
                           "depotry blob store request: failed with status: %d", resp->status));
}

Result<ReadCloserPtr> DepotryBlobStore::GetBinary(const Context& ctx, std::string_view checksum) {
  if (auto s = CheckChecksum(checksum); !s) return Unexpected(s.error());
  log::ServiceLogger()->Debugfc(ctx, "Getting binary %s from blob store", checksum);
  std::string target = "/api/binary/services/file/" + std::string(checksum);
  auto resp = doDepotryRequest(ctx, [&]() -> Result<Request> { return NewRequest("GET", target); });
  if (!resp) return Unexpected(Wrap("can't get binary from blob store: %v", resp.error()));
  return std::make_unique<BodyReadCloser>(std::move(resp->body));
}

Result<ReadCloserPtr> DepotryBlobStore::GetBinaryParts(const Context& ctx,
                                                       std::string_view checksum,
                                                       std::span<const BlobPart> parts) {
  if (auto s = CheckChecksum(checksum); !s) return Unexpected(s.error());
  std::string target = "/api/binary/services/parts/" + std::string(checksum);
  nlohmann::ordered_json wrapper;
  wrapper["parts"] = nlohmann::ordered_json::array();
  for (const auto& p : parts) wrapper["parts"].push_back(p);
  const std::string body = wrapper.dump();
  auto resp = doDepotryRequest(ctx, [&]() -> Result<Request> {
    Request req = NewRequest("POST", target);
    req.headers.Set("Content-Type", "application/json");
    req.body = std::make_unique<commons::io::StringReader>(body);
    req.content_length = static_cast<int64_t>(body.size());
    return req;
  });
  if (!resp) return Unexpected(Wrap("can't Get Binary parts blob store: %v", resp.error()));
  return std::make_unique<BodyReadCloser>(std::move(resp->body));
}

Result<FileInfoPtr> DepotryBlobStore::FileInfoByPath(const Context& ctx, std::string_view repoPath,
                                                     const PieceProcessor& processor) {
  auto encoded = EncodeRepoPath(repoPath);
  if (!encoded) return Unexpected(encoded.error());
  std::string target = "/api/storage/" + *encoded;
  auto resp = doDepotryRequest(ctx, [&]() -> Result<Request> { return NewRequest("GET", target); });
  if (!resp) return Unexpected(Wrap("can't get file info from depotry: %+v", resp.error()));
  BodyReadCloser body(std::move(resp->body));
  auto text = ReadAllBounded(body, kMaxStorageReply);
  auto closed = body.Close();
  if (!text) return Unexpected(text.error());
  if (!closed) return Unexpected(closed.error());

  auto record = ParseStorageRecord(*text);
  if (!record) return Unexpected(record.error());
  if (auto s = CheckChecksum(record->sha256); !s) {
    return Unexpected(Error(kBadStorageReply, "storage reply has no valid sha256", s.error()));
  }
  auto info = std::make_shared<FileInfo>();
  info->Size = record->size;
  // CheckChecksum let only hex digits through.
  auto digest = commons::crypto::primitives::HexDecode(record->sha256);
  if (!digest) return Unexpected(digest.error());
  info->Checksum.assign(digest->begin(), digest->end());
  auto pieces =
      cachePieceDataAndChecksum(ctx, record->sha256, record->size, info->Checksum, processor);
  if (!pieces) return Unexpected(pieces.error());
  info->Pieces = std::move(*pieces);
  return FileInfoPtr(std::move(info));
}

Result<std::map<int, p2p::common::pieces::MetaPiece>> DepotryBlobStore::cachePieceDataAndChecksum(
    const Context& ctx, const std::string& sha256, int64_t size,
    const std::vector<uint8_t>& fileChecksum, const PieceProcessor& processor) {
  using p2p::common::pieces::kPieceSize;
  auto stream = GetBinary(ctx, sha256);
  if (!stream) return Unexpected(stream.error());
  ReadCloser& r = **stream;

  const int64_t expected = size / kPieceSize + (size % kPieceSize != 0 ? 1 : 0);
  std::map<int, p2p::common::pieces::MetaPiece> pieces;
  std::optional<Error> failure;
  if (expected > 0) {
    // Each piece is read straight into the buffer that the processor may keep: the bytes are
    // copied once, from the connection. A buffer the processor leaves is read into again. Its
    // size never depends on what the storage reply claims.
    std::string piece;
    std::optional<FreshBuffers> fresh;
    if (processor && expected > 1) fresh.emplace(expected - 1, static_cast<size_t>(kPieceSize));
    for (int64_t p = 0; p < expected; ++p) {
      if (auto s = ctx.Check(); !s) {
        failure = s.error();
        break;
      }
      if (p > std::numeric_limits<int>::max()) {
        failure =
            Errorf(kBadStorageReply, "more pieces than can be numbered in a blob of size %d", size);
        break;
      }
      if (piece.empty() && p > 0 && fresh) piece = fresh->Take();
      piece.resize(static_cast<size_t>(kPieceSize));
      auto n = commons::io::ReadFull(r, std::span<char>(piece));
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n > 0) {
        auto meta = p2p::common::pieces::NewMetaPiece(std::span<const char>(piece.data(), *n));
        if (processor) {
          piece.resize(*n);
          processor(fileChecksum, static_cast<int>(p), meta, std::move(piece));
        }
        pieces.emplace(static_cast<int>(p), meta);
      }
      if (*n < static_cast<size_t>(kPieceSize)) break;  // the end of the blob
    }
  }
  auto closed = r.Close();
  if (failure) return Unexpected(*failure);
  if (!closed) return Unexpected(closed.error());
  if (static_cast<int64_t>(pieces.size()) < expected) {
    log::ServiceLogger()->Debugfc(
        ctx, "Finished with EOF and with less pieces in the cache than expected %v", pieces.size());
  }
  return pieces;
}

Status DepotryBlobStore::StoreBinary(const Context& ctx, std::string_view checksum,
                                     std::string_view repoPath, const std::string& localPath,
                                     SourceFile) {
  if (auto s = CheckChecksum(checksum); !s) return s;
  auto encoded = EncodeRepoPath(repoPath);
  if (!encoded) return Unexpected(encoded.error());
  std::string target = "/" + *encoded;
  auto resp = doDepotryRequest(ctx, [&]() -> Result<Request> {
    auto file = commons::io::FileReader::Open(localPath);
    if (!file) {
      return Unexpected(Errorf("can't open file for storing: %s - %v", localPath, file.error()));
    }
    struct stat st;
    if (::fstat((*file)->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Unexpected(
          Errorf("can't open file for storing: %s - %v", localPath, "not a regular file"));
    }
    Request req = NewRequest("PUT", target);
    req.body = std::move(*file);
    req.content_length = static_cast<int64_t>(st.st_size);
    return req;
  });
  if (!resp) return Unexpected(Wrap("can't store binary: %v", resp.error()));
  resp->body->Close();
  return {};
}

}  // namespace

BlobStorePtr NewDepotryBlobStore(config::DepoConfig& depoConfig, httpclient::HttpClient& client) {
  return std::make_unique<DepotryBlobStore>(depoConfig, client);
}

}  // namespace ferrant::store
