#include "ferrant/transfer/receiver.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "commons/base/format.h"
#include "commons/base/task_group.h"
#include "ferrant/log/logger.h"
#include "ferrant/log/traffic.h"
#include "ferrant/transfer/bulk_upload.h"
#include "ferrant/transfer/tx_folder.h"
#include "ferrant/transfer/txid.h"

namespace ferrant::transfer {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Beyond this a duration in nanoseconds overflows; nobody waits that long anyway.
constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000;

// The id of the request, or 400 answered and nothing.
std::optional<std::string> CheckTxid(const Request& r, ResponseWriter& w) {
  std::string id = r.HeaderValue(kTxidHeader);
  if (id.empty()) {
    log::Errorf("Transaction ID header missing from request. url: %s", LogSafe(r.Target()));
    w.SetStatus(400);
    return std::nullopt;
  }
  if (auto valid = assertTxid(id); !valid) {
    log::Errorf("Refused transaction ID header of request %s: %v", LogSafe(r.Target()),
                valid.error());
    w.SetStatus(400);
    return std::nullopt;
  }
  return id;
}

void PostTraffic(const TransferService& svc, std::string peer, std::string path, int64_t bytes) {
  log::SendTraffic(svc.ctx, log::TrafficEvent{.Ctx = svc.ctx,
                                              .Action = std::string(log::kTrafficUpload),
                                              .RemotePeerIp = std::move(peer),
                                              .Path = std::move(path),
                                              .BytesTransferred = bytes});
}

// The common part of both versions; returns the status to answer.
int multiPartsUpload(Request& r, const TransferService& svc, const std::string& id,
                     const std::vector<std::string>& checksums, const std::vector<int64_t>& sizes,
                     const std::string& path) {
  if (auto valid = ValidateBulkLists(sizes, checksums); !valid) {
    log::Errorf("Refused part upload request of transaction %s: %v", id, valid.error());
    return 400;
  }
  std::string peer = GetRemoteClientIp(r);

  std::string folder = TxFolderPath(svc.txDir, id);
  if (auto made = EnsureTxFolder(folder); !made) {
    log::Errorf("Error on creating temp dir: %v\n", made.error());
    log::Errorf("Error while creating transaction directory: %v", made.error());
    return 500;
  }

  PartReceiver receiver(id, folder);
  int64_t stored = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto got = receiver.Receive(r.Body(), sizes[i], checksums[i]);
    if (!got) {
      log::Errorf("Error on part upload: %v", got.error());
      if (stored > 0) PostTraffic(svc, std::move(peer), path, stored);
      return 500;
    }
    stored += *got;
  }
  PostTraffic(svc, std::move(peer), path, stored);
  return 200;
}

// Reads exactly `size` bytes of the body, growing the text as bytes arrive, so that a declared
// length costs nothing until it is sent.
commons::Result<std::string> ReadHead(commons::io::Reader& body, int64_t size) {
  std::string head;
  while (static_cast<int64_t>(head.size()) < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(size - static_cast<int64_t>(head.size()),
                                                        static_cast<int64_t>(kBulkChunkSize)));
    size_t at = head.size();
    head.resize(at + want);
    auto n = body.Read(std::span<char>(head.data() + at, want));
    if (!n) return commons::Unexpected(n.error());
    head.resize(at + *n);
    if (*n == 0) {
      return commons::Unexpected(
          commons::Errorf("unexpected EOF: head of %d bytes ended after %d", size, head.size()));
    }
  }
  return head;
}

}  // namespace

platform::http::Handler OnBulkPartUpload(TransferServicePtr svc) {
  return [svc](Request& r, ResponseWriter& w) {
    auto id = CheckTxid(r, w);
    if (!id) return;
    std::string sizesText = r.HeaderValue(kMultiUploadSizesHeader);
    auto sizes = ParseSizesHeader(sizesText);
    if (!sizes) {
      log::Errorf("error parsing %s value: %s: %v", kMultiUploadSizesHeader, LogSafe(sizesText),
                  sizes.error());
      w.SetStatus(400);
      return;
    }
    auto checksums = SplitChecksumsHeader(r.HeaderValue(kMultiUploadChecksumsHeader));
    std::string path = r.HeaderValue(kMultiUploadPathHeader);
    log::Infof("%d Parts are uploading for: %s", sizes->size(), LogSafe(path));
    w.SetStatus(multiPartsUpload(r, *svc, *id, checksums, *sizes, path));
  };
}

platform::http::Handler OnBulkPartUploadV2(TransferServicePtr svc) {
  return [svc](Request& r, ResponseWriter& w) {
    auto id = CheckTxid(r, w);
    if (!id) return;
    std::string sizeText = r.HeaderValue(kMultiUploadMetaSizeHeader);
    auto size = ParseSizesHeader(sizeText);
    if (!size || size->size() != 1) {
      log::Errorf("error parsing %s value: %s", kMultiUploadMetaSizeHeader, LogSafe(sizeText));
      w.SetStatus(400);
      return;
    }
    int64_t metaSize = size->front();
    if (metaSize > kMaxBulkMetaSize) {
      log::Errorf("error parsing %s value: %s: head longer than %d bytes",
                  kMultiUploadMetaSizeHeader, LogSafe(sizeText), kMaxBulkMetaSize);
      w.SetStatus(400);
      return;
    }
    auto head = ReadHead(r.Body(), metaSize);
    if (!head) {
      log::Errorf("Error reading bulk upload meta of transaction %s: %v", *id, head.error());
      w.SetStatus(500);
      return;
    }
    auto meta = DecodeBulkUploadMeta(*head);
    head->clear();
    head->shrink_to_fit();  // the parts may take long; the head is not needed for them
    if (!meta) {
      log::Errorf("Error decoding bulk upload meta of transaction %s: %v", *id, meta.error());
      w.SetStatus(meta.error().Is(kBadBulkRequest) ? 400 : 500);
      return;
    }
    log::Infof("%d Parts are uploading for %s", meta->Sizes.size(), LogSafe(meta->Path));
    w.SetStatus(multiPartsUpload(r, *svc, *id, meta->Checksums, meta->Sizes, meta->Path));
  };
}

void CleanTxDir(const std::string& txDir, int64_t ageSecs,
                std::chrono::system_clock::time_point now) {
  log::Infof("Cleaning tx dir:%s", txDir);
  auto entries = ListFolder(txDir);
  if (!entries) {
    log::Errorf("Failed reading tx dir: %s", entries.error().message());
    return;
  }
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());

  const commons::Duration threshold =
      std::chrono::seconds(std::clamp(ageSecs, -kMaxSecs, kMaxSecs));
  for (const auto& name : names) {
    std::string path = txDir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone since the listing
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = std::chrono::duration_cast<commons::Duration>(now - modified);
    log::Debugf("file age:%s cleanup age:%s", commons::FormatDuration(age),
                commons::FormatDuration(threshold));
    if (age < threshold) continue;
    log::Infof("Deleting:%s", path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) log::Errorf("Failed to delete path: %s", path);
  }
}

void RunTxDirCleanup(const commons::Context& ctx, const std::string& txDir, int64_t intervalSecs,
                     int64_t ageSecs, const CleanupSleep& sleep, const CleanupClock& now) {
  if (intervalSecs <= 0) return;
  const commons::Duration interval = std::chrono::seconds(std::min(intervalSecs, kMaxSecs));
  while (sleep(ctx, interval)) CleanTxDir(txDir, ageSecs, now());
}

void StartTxDirCleanup(TransferServicePtr svc) {
  auto& config = svc->config->GetFerrantInternalConfig();
  int64_t interval = config.GetTxDirCleanUpIntervalInSeconds();
  int64_t age = config.GetTxDirCleanUpAgeInSeconds();
  if (interval <= 0) return;
  commons::SpawnDetached([svc, interval, age] {
    RunTxDirCleanup(
        svc->ctx, svc->txDir, interval, age,
        [](const commons::Context& ctx, commons::Duration d) {
          return ctx.SleepFor(d).has_value();
        },
        [] { return std::chrono::system_clock::now(); });
  });
}

}  // namespace ferrant::transfer
