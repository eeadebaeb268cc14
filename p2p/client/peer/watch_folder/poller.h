// A polling watcher of one folder tree: it compares a fresh snapshot of the tree with the previous
// one at each poll and tells what changed.
//
//   auto watcher = NewPollingWatcher();
//   watcher->AddRecursive("/data/watch");          // the first snapshot: no event for what is there
//   watcher->Start(100ms);                         // or Poll() by hand in tests
//   auto event = watcher->Events().Recv(ctx);      // a WatchEvent, or an error of a poll
//   watcher->Close();
//
// A snapshot holds every entry below the folder (sub-folders made later included) with its
// device, inode, size, modification time, mode and whether it is a folder, read with lstat:
// symbolic links are entries of their own and never followed. Between two snapshots:
// - a path that appears is created, one that disappears is removed;
// - the same device and inode under a new path is a rename when the folder stayed the same and a
//   move otherwise (both carry the old and the new path); a renamed folder moves all it holds;
// - a file whose modification time or size changed is written; a path that now holds another
//   file (one renamed over it) is written too, or the new end of a rename when the other file was
//   in the tree;
// - a changed mode is a mode change.
// Folders raise no written event (their times change with every entry). Events of one poll come
// out removed, then renames and moves, then created, written and mode changes.
//
// A folder that cannot be listed keeps what the previous snapshot held below it and gives an
// error; so does the watched folder itself (and then no event at all).
//
// Threads: Start runs one polling task that hands events over Events() one at a time, waiting
// for a receiver (capacity 0), so a slow receiver holds polling. Poll must not be called while
// that task runs. Close ends the polling task and waits for it; it may be called from any task
// and more than once; the destructor calls it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commons/base/channel.h"
#include "commons/base/duration.h"
#include "commons/base/error.h"

namespace p2p::client::peer::watch_folder {

enum class WatchOp : int {
  kCreate = 0,
  kWrite = 1,
  kRemove = 2,
  kRename = 3,
  kChmod = 4,
  kMove = 5,
};

const char* WatchOpName(WatchOp op);

struct WatchEvent {
  WatchOp op = WatchOp::kCreate;
  std::string path;     // the new path of a rename or move
  std::string oldPath;  // rename and move only
  bool isDir = false;

  bool operator==(const WatchEvent&) const = default;
};

struct PollResult {
  std::vector<WatchEvent> events;
  std::vector<commons::Error> errors;
};

class PollingWatcher {
 public:
  virtual ~PollingWatcher() = default;

  // Watches `folder` and everything below it from now on. An error when it is not a folder that
  // can be listed.
  virtual commons::Status AddRecursive(const std::string& folder) = 0;
  // One poll: the changes since the previous snapshot. For tests and for the polling task.
  virtual PollResult Poll() = 0;
  // Starts the polling task, one poll every `period`. An error after Close or a second Start.
  virtual commons::Status Start(commons::Duration period) = 0;
  // Events and errors of the polling task.
  virtual commons::Channel<commons::Result<WatchEvent>> Events() const = 0;
  virtual void Close() = 0;
};
using PollingWatcherPtr = std::unique_ptr<PollingWatcher>;

PollingWatcherPtr NewPollingWatcher();

}  // namespace p2p::client::peer::watch_folder
