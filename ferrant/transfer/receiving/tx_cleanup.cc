#include "ferrant/transfer/receiving/tx_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "commons/base/task_group.h"
#include "ferrant/log/logger.h"
#include "ferrant/transfer/receiving/tx_folder.h"

namespace ferrant::transfer {
namespace {

// Beyond this a duration in nanoseconds overflows; nobody waits that long anyway.
constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000;

}  // namespace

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
