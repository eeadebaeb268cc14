// The folder watcher: keeps the file state store and the tracker in step with what people and
// other programs do in the watch folder while the peer runs.
//
//   auto watcher = NewFolderWatcher(ctx, config, *bearer, store, tracker, keys);
//   auto close = watcher->WatcherForWatchFolder(ctx);   // late in start-up
//   ...
//   close(ctx);                                          // first thing at shutdown
//
// A file that appears or changes is queued; every scan interval the queue is drained and each
// file is hashed into a complete record and reported to the tracker as held (one report per file
// and scan however often it changed). A file that disappears is forgotten and reported deleted.
// A file renamed or moved, also into another folder of the tree, is withdrawn under its old name
// and announced under its new one, except a work file (".downloading") taking its final name:
// its record belongs to the download, so only the new name is announced. Work files themselves,
// files whose name a download in progress holds, folders and the state file are left alone.
// Files present at start are left to the tracker client's registration. Nothing is retried: the
// next change of a file queues it again.
//
// Threads: WatcherForWatchFolder starts three tasks (polling, events, change worker) that meet
// only through the polling watcher's event channel and the change queue. The closer stops all
// three and waits for them; a tracker call in hand is cancelled. After it returns, no call of
// the watcher reaches the store or the tracker. The closer may be called more than once and
// from any task; dropping it uncalled closes too.
#pragma once

#include <functional>
#include <memory>

#include "commons/base/context.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/logging/logging.h"

namespace p2p::client::peer::watch_folder {

using Closer = std::function<void(const commons::Context&)>;

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;
  // Creates the watch folder (0755, with its parents) and starts watching it; `ctx` bounds the
  // change worker. A folder that cannot be created or watched is logged at panic level, which
  // throws (the peer stops): "Could not create watch folder %s. %+v", "Could not watch folder
  // %s. %+v", "Critical error couldn't watch folder %+v"; no task is left running then.
  virtual Closer WatcherForWatchFolder(const commons::Context& ctx) = 0;
};
using FolderWatcherPtr = std::shared_ptr<FolderWatcher>;

// Only stores the services and the sanitised watch folder; logs through the bearer's
// "folder_watcher".
FolderWatcherPtr NewFolderWatcher(const commons::Context& ctx, config::ServicePtr configService,
                                  const common::LoggerBearer& bearer,
                                  storage::file::BitfieldStorageServicePtr bitfieldStorage,
                                  tracker::TrackerServicePtr trackerService,
                                  key::ServicePtr keyService);

}  // namespace p2p::client::peer::watch_folder
