// Test helpers of the piece cache: a blob store that counts what it is asked and can be made to
// fail or to hold its file-information reads, a logger bearer that keeps its lines, and the
// cache's configuration.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/io/reader.h"
#include "commons/log/logger.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/pieces/piece_stores.h"
#include "p2p/tracker/config/tracker_config_impl.h"

namespace p2p::tracker::provider::testing {

using p2p::common::pieces::BlobPart;
using p2p::common::pieces::FileInfoPtr;
using p2p::common::pieces::kPieceSize;

// Bytes that differ from piece to piece, so that a piece served from the wrong offset shows.
inline std::string PatternBytes(int64_t size, int seed = 1) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class CountingRetriever final : public p2p::common::pieces::PieceRetriever {
 public:
  void Put(std::string path, std::string content) {
    std::lock_guard lock(mu_);
    files_[std::move(path)] = std::make_shared<const std::string>(std::move(content));
  }
  void FailInfo(bool fail) {
    std::lock_guard lock(mu_);
    failInfo_ = fail;
  }
  void FailParts(bool fail) {
    std::lock_guard lock(mu_);
    failParts_ = fail;
  }
  // While held, FileInfoByPath waits after counting its call.
  void HoldInfo(bool hold) {
    {
      std::lock_guard lock(mu_);
      holdInfo_ = hold;
    }
    cv_.notify_all();
  }
  int InfoCalls() {
    std::lock_guard lock(mu_);
    return infoCalls_;
  }
  // Every range asked for, one request a list.
  std::vector<std::vector<BlobPart>> PartRequests() {
    std::lock_guard lock(mu_);
    return partRequests_;
  }
  size_t PartCalls() { return PartRequests().size(); }
  // Waits until FileInfoByPath has been called `n` times.
  void WaitForInfoCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return infoCalls_ >= n; });
  }

  commons::Result<FileInfoPtr> FileInfoByPath(
      const commons::Context&, std::string_view repoPath,
      const p2p::common::pieces::PieceProcessor& processor) override {
    std::shared_ptr<const std::string> content;
    {
      std::unique_lock lock(mu_);
      ++infoCalls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holdInfo_; });
      if (failInfo_) return commons::Unexpected(commons::Errorf("storage is down"));
      auto it = files_.find(std::string(repoPath));
      if (it == files_.end()) return commons::Unexpected(commons::Errorf("no such path"));
      content = it->second;
    }
    auto info = std::make_shared<p2p::common::pieces::FileInfo>(
        p2p::common::pieces::InfoOf(*content));
    if (processor) {
      for (const auto& [n, meta] : info->Pieces) {
        processor(info->Checksum, n, meta,
                  content->substr(static_cast<size_t>(n) * kPieceSize, kPieceSize));
      }
    }
    return FileInfoPtr(std::move(info));
  }

  commons::Result<p2p::common::pieces::ReadCloserPtr> GetBinaryPartsByPathOrChecksum(
      const commons::Context&, std::string_view, std::string_view repoPath,
      std::span<const BlobPart> parts) override {
    std::lock_guard lock(mu_);
    partRequests_.emplace_back(parts.begin(), parts.end());
    if (failParts_) return commons::Unexpected(commons::Errorf("storage is down"));
    auto it = files_.find(std::string(repoPath));
    if (it == files_.end()) return commons::Unexpected(commons::Errorf("no such path"));
    std::string out;
    for (const BlobPart& p : parts) {
      const auto size = static_cast<int64_t>(it->second->size());
      if (p.Start < size) out += it->second->substr(p.Start, std::min(p.End, size) - p.Start);
    }
    return p2p::common::pieces::ReadCloserPtr(new StringStream(std::move(out)));
  }

 private:
  class StringStream final : public p2p::common::pieces::ReadCloser {
   public:
    explicit StringStream(std::string s) : reader_(std::move(s)) {}
    commons::Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
    commons::Status Close() override { return {}; }

   private:
    commons::io::StringReader reader_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  bool failInfo_ = false;
  bool failParts_ = false;
  bool holdInfo_ = false;
  int infoCalls_ = 0;
  std::vector<std::vector<BlobPart>> partRequests_;
};

class KeptLines final : public commons::log::EventSink {
 public:
  void Write(const commons::log::Event& e) override {
    std::lock_guard lock(mu_);
    lines_.push_back(e.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class KeptLinesBearer final : public p2p::common::LoggerBearer {
 public:
  explicit KeptLinesBearer(std::shared_ptr<KeptLines> sink) : sink_(std::move(sink)) {}
  commons::log::LoggerPtr GetLogger(std::string_view) const override {
    return commons::log::NewStandardLogger([] { return "debug"; },
                                           commons::log::EventLogger(sink_), {});
  }
  commons::log::LoggerPtr GetTrafficLogger() const override { return commons::log::NilLogger(); }

 private:
  std::shared_ptr<KeptLines> sink_;
};

// The cache's settings, the rest at their defaults.
inline std::shared_ptr<p2p::tracker::config::TrackerConfigImpl> CacheConfig(
    int64_t memory, int64_t disk, const std::filesystem::path& folder, int64_t infos = 100) {
  auto config = std::make_shared<p2p::tracker::config::TrackerConfigImpl>();
  config->PiecesInMemoryCacheSize = memory;
  config->PiecesDiskCacheSize = disk;
  config->PiecesDiskCachePath = folder.string();
  config->PiecesDiskCacheExpiryMins = 30;
  config->FileInfoCacheSize = infos;
  return config;
}

}  // namespace p2p::tracker::provider::testing
