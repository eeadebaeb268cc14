// The download engine as the download-and-send service uses it: one call that brings a file from
// the peers (or the local cache) and hands its pieces, in order, to one requester.
//
// Contract: DownloadFromPeers blocks until the whole file has been handed to `sendData` or the
// download failed; the last piece it hands over carries `last`. It returns the download's Result:
// a recorder for a download that succeeded (with an error only when its summary failed), none when
// the file came from the cache or the download failed. Callable from any number of tasks at once;
// requesters of one file share one download.
#pragma once

#include <memory>
#include <string>

#include "commons/base/context.h"
#include "p2p/client/peer/download/clients/send_download_data.h"

namespace p2p::client::peer::download::send {

class DownloadService {
 public:
  virtual ~DownloadService() = default;

  // `target` is the local target path, or empty for the default place under the watch folder;
  // with `reportTraffic` the bytes handed to this requester are reported to the traffic watcher.
  virtual clients::Result DownloadFromPeers(const commons::Context& ctx,
                                            const std::string& clientAddress,
                                            const std::string& depotryPath,
                                            const std::string& target,
                                            clients::SendDownloadData sendData,
                                            bool reportTraffic) = 0;
};
using DownloadServicePtr = std::shared_ptr<DownloadService>;

}  // namespace p2p::client::peer::download::send
