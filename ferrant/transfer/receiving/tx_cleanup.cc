#include "ferrant/transfer/receiving/tx_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "commons/base/task_group.h"
#include "ferrant/log/logger.h"
#include "ferrant/transfer/receiving/tx_folder.h"

namespace ferrant::transfer {
namespace {

using Clock = std::chrono::system_clock;

// Beyond this a duration in nanoseconds overflows; nobody waits that long anyway.
constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000;

std::optional<Clock::time_point> ModTime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // gone meanwhile
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The newest modification time below `folder` (symbolic links not followed), or `newest`.
Clock::time_point NewestBelow(const std::string& folder, Clock::time_point newest) {
  auto entries = ListFolder(folder);
  if (!entries) return newest;
  for (const auto& entry : *entries) {
    std::string path = folder + "/" + entry.name;
    if (auto modified = ModTime(path)) newest = std::max(newest, *modified);
    if (entry.isDir) newest = NewestBelow(path, newest);
  }
  return newest;
}

}  // namespace

void CleanTxDir(const std::string& txDir, TxLocks& locks, int64_t ageSecs,
                std::chrono::system_clock::time_point now) {
  log::Infof("Cleaning tx dir:%s", txDir);
  auto entries = ListFolder(txDir);
  if (!entries) {
    log::Errorf("Failed reading tx dir: %s", entries.error().message());
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });

  const commons::Duration threshold =
      std::chrono::seconds(std::clamp(ageSecs, -kMaxSecs, kMaxSecs));
  for (const auto& entry : *entries) {
    std::string path = txDir + "/" + entry.name;
    auto modified = ModTime(path);
    if (!modified) continue;
    // The folder's own time is the cheap first look: a folder young by it is young.
    std::optional<TxLocks::Guard> owner;
    if (now - *modified >= threshold) {
      owner = locks.TryLock(entry.name);
      if (!owner) {
        log::Debugf("Skipping %s: in use", path);
        continue;
      }
      if (entry.isDir) modified = NewestBelow(path, *modified);
    }
    auto age = std::chrono::duration_cast<commons::Duration>(now - *modified);
    log::Debugf("file age:%s cleanup age:%s", commons::FormatDuration(age),
                commons::FormatDuration(threshold));
    if (age < threshold) continue;
    log::Infof("Deleting:%s", path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) log::Errorf("Failed to delete path: %s", path);
  }
}

void RunTxDirCleanup(const commons::Context& ctx, const std::string& txDir, TxLocks& locks,
                     int64_t intervalSecs, int64_t ageSecs, const CleanupSleep& sleep,
                     const CleanupClock& now) {
  if (intervalSecs <= 0) return;
  const commons::Duration interval = std::chrono::seconds(std::min(intervalSecs, kMaxSecs));
  while (sleep(ctx, interval)) CleanTxDir(txDir, locks, ageSecs, now());
}

void StartTxDirCleanup(TransferServicePtr svc) {
  auto& config = svc->config->GetFerrantInternalConfig();
  int64_t interval = config.GetTxDirCleanUpIntervalInSeconds();
  int64_t age = config.GetTxDirCleanUpAgeInSeconds();
  if (interval <= 0) return;
  commons::SpawnDetached([svc, interval, age] {
    RunTxDirCleanup(
        svc->ctx, svc->txDir, *svc->txLocks, interval, age,
        [](const commons::Context& ctx, commons::Duration d) {
          return ctx.SleepFor(d).has_value();
        },
        [] { return std::chrono::system_clock::now(); });
  });
}

}  // namespace ferrant::transfer
