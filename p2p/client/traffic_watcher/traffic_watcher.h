// The traffic watcher: counts the bytes handed to each requester of a download made with traffic
// reporting, queues a usage report every 50 MiB and one at the end of the file, and sends the
// queued reports to the tracker's UsageResource from a reporter task of its own, so that counting
// never waits on the network.
//
//   auto watcher = NewTrafficWatcher(ctx, bearer, keyService, configService, usageClient);
//   watcher->StartTrafficReporterDaemon(ctx);
//   ReportPieceState state;                                     // one per requester download
//   watcher->ReportPieceProcessedTraffic(ctx, state, path, client, fileSize, piece.size());
//   watcher->Close(ctx);
//
// Each report is sent with the peer's system token ("system-auth") and bounded by
// maximumCallTimeoutMillis; a failed report is logged and dropped, never retried. Reports still
// queued when the reporter stops are not sent; after Close a report that finds the queue full is
// dropped instead of waiting.
//
// Threads: ReportPieceProcessedTraffic may be called from any number of tasks at once, each with
// its own ReportPieceState (a state is touched by one requester's hand-offs only). It waits only
// while 100 reports are queued and the reporter runs. Close may be called from any task, after
// StartTrafficReporterDaemon; destroying the watcher stops the reporter and waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commons/base/context.h"
#include "p2p/client/global/config/service.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/model/usage.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"

namespace p2p::client::key {
class Service;
}  // namespace p2p::client::key

namespace p2p::client::traffic_watcher {

// The counters of one requester download, created empty for each download and owned by it.
struct ReportPieceState {
  // Made at the first piece, with the file's size.
  std::optional<common::model::usage::TrafficReportSplitter> splitter;
};

class TrafficWatcher {
 public:
  virtual ~TrafficWatcher() = default;

  // Stops the reporter task.
  virtual void Close(const commons::Context& ctx) = 0;
  // Counts `bytes` just handed to the requester `clientAddress` of the file `path` of `totalSize`
  // bytes, and queues the report that is due, if any. `ctx` is the requester's; its "traceid" text
  // becomes the report's download_id.
  virtual void ReportPieceProcessedTraffic(const commons::Context& ctx, ReportPieceState& state,
                                           const std::string& path,
                                           const std::string& clientAddress, int64_t totalSize,
                                           int64_t bytes) = 0;
  // Starts the reporter task on a child of `ctx`; called once.
  virtual void StartTrafficReporterDaemon(const commons::Context& ctx) = 0;
};
using TrafficWatcherPtr = std::shared_ptr<TrafficWatcher>;

using UsageClient = com::tarvos::p2p::v1::tracker::UsageResource::StubInterface;

// Logs through the bearer's "traffic-watcher"; no task runs until StartTrafficReporterDaemon.
TrafficWatcherPtr NewTrafficWatcher(const commons::Context& ctx, const common::LoggerBearer& bearer,
                                    std::shared_ptr<key::Service> keyService,
                                    config::ServicePtr configService,
                                    std::shared_ptr<UsageClient> usageClient);

}  // namespace p2p::client::traffic_watcher
