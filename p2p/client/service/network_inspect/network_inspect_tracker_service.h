// Runs the network-test orders that ride on the tracker's availability replies: a peer named as
// serving peer writes the seed file and stops there; every other peer waits for the start time,
// downloads the test file from every serving peer at once (or, for an order that names a real
// file, removes its copy and downloads it through the engine), and reports one summary per
// serving peer to the tracker's usage service.
//
//   auto tests = NewInspectTrackerService(ctx, *bearer, config, access, inspect, usage, keys,
//                                         storage, engine, tracker);
//   tracker->SetObserver(ctx, tests);
//
// An order stops without a report when its start time has passed, its test token does not verify
// (service type "tvmove"), its test file size is not positive, or this peer seeds it. The report
// and the test pieces carry no token. A failed report is only logged.
//
// Threads: Observe runs in a task per order and orders may run at once. Destroying the service
// waits for the removals it has scheduled (they end early when it goes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "commons/base/context.h"
#include "commons/base/error.h"
#include "p2p/client/global/config/service.h"
#include "p2p/client/peer/download/send/download_service.h"
#include "p2p/client/service/key/key_service.h"
#include "p2p/client/service/network_inspect/network_inspect_peer_service.h"
#include "p2p/client/service/tracker/tracker_service.h"
#include "p2p/client/storage/file/bitfield_storage.h"
#include "p2p/common/access_wrapper/access_wrapper.h"
#include "p2p/common/logging/logging.h"
#include "p2p/common/protocols/report_usage.grpc.pb.h"

namespace p2p::client::network_inspect {

using UsageClient = com::tarvos::p2p::v1::tracker::UsageResource::StubInterface;

// The clock of the orders, for tests: the current Unix time in nanoseconds, and a wait that ends
// early with the context's error.
struct Clock {
  std::function<int64_t()> nowNanos{};
  std::function<commons::Status(const commons::Context&, commons::Duration)> sleep{};
};

class NetworkInspectTrackerService : public tracker::AvailabilityReporterObserver {};
using NetworkInspectTrackerServicePtr = std::shared_ptr<NetworkInspectTrackerService>;

// Logs through the bearer's "test-service".
NetworkInspectTrackerServicePtr NewInspectTrackerService(
    const commons::Context& ctx, const common::LoggerBearer& bearer,
    config::ServicePtr configService, common::access_wrapper::AccessWrapperPtr accessClient,
    NetworkInspectPeerServicePtr providerServer, std::shared_ptr<UsageClient> usageClient,
    key::ServicePtr keyService, storage::file::BitfieldStorageServicePtr storageService,
    peer::download::send::DownloadServicePtr downloadService,
    tracker::TrackerServicePtr trackerService, Clock clock = {});

}  // namespace p2p::client::network_inspect
