#include "p2p/tracker/provider/promoting_lru_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "commons/base/format.h"
#include "commons/crypto/primitives.h"
#include "commons/io/fd_io.h"
#include "commons/utils/osutil/fd.h"
#include "p2p/common/pieces/piece.h"
#include "p2p/common/sanitize_wrapper/sanitize_wrapper.h"

namespace p2p::tracker::provider {
namespace {

namespace fs = std::filesystem;
using commons::osutil::SysError;
using commons::osutil::UniqueFd;

// NAME_MAX of the file systems the cache folder lives on.
constexpr size_t kMaxFileNameBytes = 255;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct DiskCacheItem {
  tarvoskit::lru::TimePoint created;
  std::shared_mutex fileLock;
};
using DiskCacheItemPtr = std::shared_ptr<DiskCacheItem>;

commons::Result<std::string> ReadPieceFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return commons::Unexpected(SysError("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return commons::Unexpected(SysError("stat", path.string(), errno));
  if (st.st_size <= 0 || st.st_size > p2p::common::pieces::kPieceSize) {
    return commons::Unexpected(
        commons::Errorf("piece file %s holds %d bytes", path.string(), st.st_size));
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    auto n = commons::io::ReadSomeAt(fd.get(), std::span<char>(bytes.data() + got, bytes.size() - got),
                                     static_cast<int64_t>(got), path.string());
    if (!n) return commons::Unexpected(n.error());
    if (*n == 0) {
      return commons::Unexpected(commons::Errorf("piece file %s shrank while read", path.string()));
    }
    got += *n;
  }
  return bytes;
}

commons::Status WritePieceFile(const fs::path& path, std::string_view bytes) {
  // 0777 before the umask, as the cache folder.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (!fd) return commons::Unexpected(SysError("open", path.string(), errno));
  commons::Status written = commons::io::WriteAll(fd.get(), bytes, path.string());
  commons::Status closed = fd.Close(path.string());
  if (!written) return written;
  return closed;
}

class PromotingLruCacheImpl final : public PromotingLruCache {
 public:
  PromotingLruCacheImpl(commons::log::LoggerPtr logger, int64_t size, fs::path root,
                        commons::Duration expiry, Promoter promote, tarvoskit::lru::NowFunc now)
      : logger_(std::move(logger)),
        size_(size),
        fsCacheRootPath_(std::move(root)),
        promote_(std::move(promote)),
        expiry_(expiry),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {
    // The LRU owns no expiry of its own: an item's age counts from its first write, which a
    // later Store of the same key does not renew.
    cache_ = tarvoskit::lru::New<std::string, DiskCacheItemPtr>(
        static_cast<size_t>(std::max<int64_t>(size_, 1)),
        tarvoskit::lru::WithOnEvicted([this](const std::string& key, const DiskCacheItemPtr& item) {
          // Under diskCacheLock: waits for the item's readers, who never wait for that lock.
          std::unique_lock fileLock(item->fileLock);
          logger_->Debugfc(commons::Context::Background(), "Evicting key %s", key);
          auto path = pathOf(key);
          if (path && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
            logger_->Errorfc(commons::Context::Background(), "File eviction error %+v",
                             SysError("remove", path->string(), errno));
          }
        }));
  }

  void Prepare(const commons::Context& ctx) {
    std::error_code ec;
    if (fs::is_directory(fsCacheRootPath_, ec)) {
      for (fs::directory_iterator it(fsCacheRootPath_, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code kind;
        if (!it->is_regular_file(kind) || !IsPieceFileName(it->path().filename().string())) {
          continue;
        }
        std::error_code removed;
        fs::remove(it->path(), removed);
        if (removed) {
          logger_->Errorfc(ctx, "Couldn't clean pieces disk cache %+v",
                           commons::Errorf("remove %s: %s", it->path().string(), removed.message()));
        }
      }
      if (ec) {
        logger_->Errorfc(ctx, "Couldn't clean pieces disk cache %+v",
                         commons::Errorf("list %s: %s", fsCacheRootPath_.string(), ec.message()));
      }
    }
    ec.clear();
    fs::create_directories(fsCacheRootPath_, ec);
    if (!ec) {
      // create_directories uses 0777 before the umask; an existing folder is left as it is.
      return;
    }
    logger_->Errorfc(ctx, "Couldn't restore disk cache path %+v",
                     commons::Errorf("create %s: %s", fsCacheRootPath_.string(), ec.message()));
  }

  std::pair<ContentCacheEntryPtr, bool> Promote(const commons::Context& ctx,
                                                const std::string& key) override {
    if (size_ <= 0) return {nullptr, false};
    std::unique_lock diskCacheLock(mu_);
    std::optional<DiskCacheItemPtr> found = cache_->Get(key);
    if (!found) {
      logger_->Debugfc(ctx, "Missing %s in cache %+v", key, commons::Sprintf("%d items", cache_->Len()));
      return {nullptr, false};
    }
    DiskCacheItemPtr item = *found;
    std::shared_lock fileLock(item->fileLock);
    diskCacheLock.unlock();
    if (item->created + expiry_ < now_()) {
      logger_->Debugfc(ctx, "Removing expired key %s ", key);
      fileLock.unlock();
      std::lock_guard relock(mu_);
      // Only the item we saw: another task may have replaced it meanwhile.
      if (auto current = cache_->Get(key); current && *current == item) cache_->Remove(key);
      return {nullptr, false};
    }
    auto path = pathOf(key);
    commons::Result<std::string> bytes =
        path ? ReadPieceFile(*path) : commons::Result<std::string>(commons::Unexpected(path.error()));
    fileLock.unlock();
    if (!bytes) {
      logger_->Errorfc(ctx, "Failed to read cached piece %+v", bytes.error());
      return {nullptr, false};
    }
    return {promote_(key, std::move(*bytes)), true};
  }

  commons::Status Store(const commons::Context& ctx, const std::string& key,
                        std::string_view bytes) override {
    if (size_ <= 0) return {};
    auto path = pathOf(key);
    if (!path) return commons::Unexpected(path.error());
    std::unique_lock diskCacheLock(mu_);
    DiskCacheItemPtr item;
    if (std::optional<DiskCacheItemPtr> found = cache_->Get(key)) {
      logger_->Debugfc(ctx, "Override file key %s", key);
      item = *found;
    } else {
      item = std::make_shared<DiskCacheItem>();
      item->created = now_();
      logger_->Debugfc(ctx, "Writing file key %s", key);
      cache_->Add(key, item);
    }
    std::unique_lock fileLock(item->fileLock);
    diskCacheLock.unlock();
    commons::Status written = WritePieceFile(*path, bytes);
    if (!written) {
      // A partial file must not be promoted as the piece.
      (void)::unlink(path->c_str());
    }
    return written;
  }

 private:
  commons::Result<fs::path> pathOf(std::string_view key) const {
    return p2p::common::sanitize_wrapper::JoinUnder(fsCacheRootPath_, DiskFileName(key));
  }

  const commons::log::LoggerPtr logger_;
  const int64_t size_;
  const fs::path fsCacheRootPath_;
  const Promoter promote_;
  const commons::Duration expiry_;
  const tarvoskit::lru::NowFunc now_;
  std::mutex mu_;  // diskCacheLock
  std::unique_ptr<tarvoskit::lru::Cache<std::string, DiskCacheItemPtr>> cache_;
};

}  // namespace

std::string ContentKey(std::string_view checksumHex, std::string_view path, int64_t start) {
  return commons::Sprintf("%s|%s|%d|%d", checksumHex, path, start,
                          start + p2p::common::pieces::kPieceSize);
}

namespace {

// The path field of a key too long for a file name becomes its hash; the other fields stay.
std::optional<std::string> HashedPathFileName(std::string_view key) {
  const size_t first = key.find('|');
  const size_t last = key.rfind('|');
  const size_t beforeLast = last == std::string_view::npos || last == 0
                                ? std::string_view::npos
                                : key.rfind('|', last - 1);
  if (first == std::string_view::npos || beforeLast == std::string_view::npos ||
      beforeLast <= first) {
    return std::nullopt;
  }
  const std::string_view path = key.substr(first + 1, beforeLast - first - 1);
  const std::string hash = commons::crypto::primitives::Sha256Hex(path);
  std::string hashed;
  hashed.reserve(first + 1 + hash.size() + (key.size() - beforeLast));
  hashed.append(key.substr(0, first + 1)).append(hash).append(key.substr(beforeLast));
  return hashed;
}

}  // namespace

std::string DiskFileName(std::string_view key) {
  if (key.size() > kMaxFileNameBytes) {
    if (auto hashed = HashedPathFileName(key)) return std::move(*hashed);
  }
  std::string name(key);
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

bool IsPieceFileName(std::string_view name) {
  const size_t first = name.find('|');
  const size_t last = name.rfind('|');
  if (first == std::string_view::npos || last == 0) return false;
  const size_t beforeLast = name.rfind('|', last - 1);
  if (beforeLast == std::string_view::npos || beforeLast <= first) return false;
  // Exactly four fields: no "|" inside the path field.
  if (name.substr(first + 1, beforeLast - first - 1).find('|') != std::string_view::npos) {
    return false;
  }
  return AllDigits(name.substr(beforeLast + 1, last - beforeLast - 1)) &&
         AllDigits(name.substr(last + 1));
}

PromotingLruCachePtr NewPromotingLruCache(const commons::Context& ctx,
                                          const config::TrackerConfig& config,
                                          const p2p::common::LoggerBearer& bearer,
                                          Promoter promote, PromotingLruCacheOptions options) {
  auto cache = std::make_shared<PromotingLruCacheImpl>(
      bearer.GetLogger("disk_cache"), std::max<int64_t>(config.GetPiecesDiskCacheSize(), 0),
      fs::path(config.GetPiecesDiskCachePath()), config.GetPiecesDiskCacheExpiry(),
      std::move(promote), std::move(options.now));
  cache->Prepare(ctx);
  return cache;
}

}  // namespace p2p::tracker::provider
