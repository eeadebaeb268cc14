#include "p2p/client/peer/watch_folder/poller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "commons/base/context.h"
#include "commons/base/format.h"
#include "commons/utils/osutil/fd.h"

namespace p2p::client::peer::watch_folder {
namespace {

struct EntryInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  mode_t mode = 0;
  bool isDir = false;

  bool SameFile(const EntryInfo& o) const {
    return dev == o.dev && ino == o.ino && isDir == o.isDir;
  }
};

// Sorted by path, so events come out in a stable order.
using Snapshot = std::map<std::string, EntryInfo>;

EntryInfo InfoOf(const struct stat& st) {
  EntryInfo e;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  e.size = st.st_size;
  e.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  e.mode = st.st_mode;
  e.isDir = S_ISDIR(st.st_mode);
  return e;
}

std::string ParentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Keeps, for a folder that could not be listed, what the previous snapshot held below it.
void KeepBelow(const Snapshot& previous, const std::string& folder, Snapshot& into) {
  const std::string prefix = folder + "/";
  for (auto it = previous.lower_bound(prefix); it != previous.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    into.insert(*it);
  }
}

// Lists `folder` and everything below it into `into` (the folder itself excluded). Entries that
// vanish while the walk runs are simply not there. False when `folder` itself cannot be listed.
bool Walk(const std::string& folder, const Snapshot& previous, Snapshot& into,
          std::vector<commons::Error>& errors) {
  std::vector<std::string> pending{folder};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (dir == folder) {
        errors.push_back(commons::osutil::SysError("open folder", dir, errno));
        return false;
      }
      if (errno != ENOENT && errno != ENOTDIR) {
        errors.push_back(commons::osutil::SysError("open folder", dir, errno));
        KeepBelow(previous, dir, into);
      }
      continue;
    }
    const int fd = ::dirfd(d);
    errno = 0;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = dir + "/" + std::string(name);
      EntryInfo info = InfoOf(st);
      if (info.isDir) pending.push_back(path);
      into.emplace(std::move(path), info);
    }
    ::closedir(d);
  }
  return true;
}

class PollingWatcherImpl final : public PollingWatcher {
 public:
  PollingWatcherImpl() : events_(0) {}
  ~PollingWatcherImpl() override { Close(); }

  commons::Status AddRecursive(const std::string& folder) override {
    std::string root = folder;
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return commons::Unexpected(commons::osutil::SysError("stat", root, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kInvalidArgument,
                                                 "%s is not a folder", root));
    }
    std::vector<commons::Error> errors;
    Snapshot first;
    if (!Walk(root, {}, first, errors)) return commons::Unexpected(errors.front());
    std::lock_guard lock(mu_);
    root_ = root;
    snapshot_ = std::move(first);
    return {};
  }

  PollResult Poll() override {
    std::string root;
    Snapshot previous;
    {
      std::lock_guard lock(mu_);
      root = root_;
      previous = snapshot_;
    }
    PollResult out;
    if (root.empty()) return out;
    Snapshot fresh;
    if (!Walk(root, previous, fresh, out.errors)) return out;
    out.events = Compare(previous, fresh);
    std::lock_guard lock(mu_);
    snapshot_ = std::move(fresh);
    return out;
  }

  commons::Status Start(commons::Duration period) override {
    std::lock_guard lock(mu_);
    if (closed_ || thread_.joinable()) {
      return commons::Unexpected(commons::Errorf(commons::kinds::kFailedPrecondition,
                                                 "the watcher is closed or polls already"));
    }
    if (period <= commons::Duration::zero()) {
      return commons::Unexpected(
          commons::Errorf(commons::kinds::kInvalidArgument, "poll period must be positive"));
    }
    auto [ctx, cancel] = commons::WithCancel(commons::Context::Background());
    stop_ = cancel;
    thread_ = std::thread([this, ctx = ctx, period] { Loop(ctx, period); });
    return {};
  }

  commons::Channel<commons::Result<WatchEvent>> Events() const override { return events_; }

  void Close() override {
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (stop_) stop_();
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  static std::vector<WatchEvent> Compare(const Snapshot& previous, const Snapshot& fresh) {
    std::vector<WatchEvent> removed, paired, created, written, chmods;
    // Paths that now hold another file than before: candidates for the new end of a rename.
    std::multimap<std::tuple<dev_t, ino_t, bool>, std::string> arrivals;
    for (const auto& [path, info] : fresh) {
      auto old = previous.find(path);
      if (old == previous.end() || !old->second.SameFile(info)) {
        arrivals.emplace(std::make_tuple(info.dev, info.ino, info.isDir), path);
      }
    }
    std::map<std::string, bool> arrivedAs;  // path -> paired with an old path
    for (const auto& [path, info] : previous) {
      if (fresh.contains(path)) continue;
      auto it = arrivals.find(std::make_tuple(info.dev, info.ino, info.isDir));
      if (it == arrivals.end()) {
        removed.push_back({WatchOp::kRemove, path, "", info.isDir});
        continue;
      }
      const std::string& to = it->second;
      WatchOp op = ParentOf(to) == ParentOf(path) ? WatchOp::kRename : WatchOp::kMove;
      paired.push_back({op, to, path, info.isDir});
      arrivedAs[to] = true;
      arrivals.erase(it);
    }
    for (const auto& [path, info] : fresh) {
      if (arrivedAs.contains(path)) continue;
      auto old = previous.find(path);
      if (old == previous.end()) {
        created.push_back({WatchOp::kCreate, path, "", info.isDir});
        continue;
      }
      const EntryInfo& was = old->second;
      if (!was.SameFile(info)) {
        // Another file took the path (renamed over it from outside the tree, or replaced).
        written.push_back({WatchOp::kWrite, path, "", info.isDir});
        continue;
      }
      if (!info.isDir && (was.mtimeNanos != info.mtimeNanos || was.size != info.size)) {
        written.push_back({WatchOp::kWrite, path, "", info.isDir});
      }
      if ((was.mode & 07777) != (info.mode & 07777)) {
        chmods.push_back({WatchOp::kChmod, path, "", info.isDir});
      }
    }
    std::vector<WatchEvent> out;
    for (auto* part : {&removed, &paired, &created, &written, &chmods}) {
      std::move(part->begin(), part->end(), std::back_inserter(out));
    }
    return out;
  }

  void Loop(const commons::Context& ctx, commons::Duration period) {
    while (ctx.SleepFor(period)) {
      PollResult result = Poll();
      for (commons::Error& e : result.errors) {
        if (!events_.Send(ctx, commons::Unexpected(std::move(e)))) return;
      }
      for (WatchEvent& e : result.events) {
        if (!events_.Send(ctx, std::move(e))) return;
      }
    }
  }

  const commons::Channel<commons::Result<WatchEvent>> events_;
  std::mutex mu_;
  std::string root_;
  Snapshot snapshot_;
  bool closed_ = false;
  commons::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace

const char* WatchOpName(WatchOp op) {
  switch (op) {
    case WatchOp::kCreate:
      return "CREATE";
    case WatchOp::kWrite:
      return "WRITE";
    case WatchOp::kRemove:
      return "REMOVE";
    case WatchOp::kRename:
      return "RENAME";
    case WatchOp::kChmod:
      return "CHMOD";
    case WatchOp::kMove:
      return "MOVE";
  }
  return "UNKNOWN";
}

PollingWatcherPtr NewPollingWatcher() { return std::make_unique<PollingWatcherImpl>(); }

}  // namespace p2p::client::peer::watch_folder
